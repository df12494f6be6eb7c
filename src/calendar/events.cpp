/*
 * Answers every window with an empty list, using none of its arguments.
 */
#include "calendar/events.hpp"

namespace vorbellix::calendar {

std::vector<CalendarEvent> events_in_window(const settings::Notetaker&, std::int64_t, std::int64_t) { return {}; }

}  // namespace vorbellix::calendar
