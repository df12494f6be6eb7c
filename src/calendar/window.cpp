#include "calendar/window.hpp"

namespace vorbellix::calendar {

std::vector<CalendarEvent> events_in_window(const settings::Notetaker& notetaker, std::int64_t from_ms,
                                            std::int64_t to_ms) {
  (void)notetaker;
  (void)from_ms;
  (void)to_ms;
  return {};
}

}  // namespace vorbellix::calendar
