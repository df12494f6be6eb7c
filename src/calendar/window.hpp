#pragma once
// The one reading of calendar events: every event of every enabled source that overlaps a window.
#include <cstdint>
#include <vector>

#include "calendar/event.hpp"
#include "settings/notetaker.hpp"

namespace vorbellix::calendar {

// The events overlapping [from_ms, to_ms), in time order. Never fails: a source that cannot be read
// gives nothing. No calendar source is connected in this build yet, so there are none.
std::vector<CalendarEvent> events_in_window(const settings::Notetaker& notetaker, std::int64_t from_ms,
                                            std::int64_t to_ms);

}  // namespace vorbellix::calendar
