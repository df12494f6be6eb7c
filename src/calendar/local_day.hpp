#pragma once
// Local midnight of a calendar day, as the providers' all-day events need it.
#include <cstdint>
#include <optional>

#include <date/date.h>

#include "core/time_zone.hpp"

namespace vorbellix::calendar {

// 00:00 of the day in the zone, in milliseconds since the Unix epoch: the earlier instant
// when midnight comes twice, none when the zone skips it (or the day is not a valid date).
std::optional<std::int64_t> local_midnight_ms(const date::year_month_day& day, const core::TimeZone& zone);

}  // namespace vorbellix::calendar
