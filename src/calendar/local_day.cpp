/*
 * Turns a calendar day into the instant of its local midnight by trying the offsets the zone has
 * around that day and keeping those the zone confirms.
 */
#include "calendar/local_day.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/time_zone.hpp"

namespace vorbellix::calendar {

std::optional<std::int64_t> local_midnight_ms(const date::year_month_day& day, const core::TimeZone& zone) {
  if (!day.ok()) return std::nullopt;
  const std::chrono::sys_seconds as_utc{date::sys_days(day).time_since_epoch()};
  std::vector<std::chrono::seconds> offsets;
  for (const auto probe : {as_utc - std::chrono::hours(30), as_utc, as_utc + std::chrono::hours(30)}) {
    const auto o = zone.offset_at(probe);
    if (std::ranges::find(offsets, o) == offsets.end()) offsets.push_back(o);
  }
  std::optional<std::chrono::sys_seconds> best;
  for (const auto o : offsets) {
    const auto candidate = as_utc - o;
    // An offset counts only if it holds at its own candidate: with +02:00, midnight is 22:00 UTC
    // the day before.
    if (zone.offset_at(candidate) != o) continue;
    if (!best || candidate < *best) best = candidate;
  }
  if (!best) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(best->time_since_epoch()).count();
}

}  // namespace vorbellix::calendar
