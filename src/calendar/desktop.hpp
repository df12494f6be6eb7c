#pragma once
// The desktop's own calendars turned into calendar records: one occurrence into a CalendarEvent,
// one calendar into its source title and colour text.
#include <optional>
#include <string>

#include "calendar/event.hpp"
#include "calendar/fields.hpp"
#include "platform/system_calendar.hpp"

namespace vorbellix::calendar {

// The participant's four values: name, URL text, current-user flag, status number.
struct Attendee {
  std::optional<std::string> name;
  std::string url;
  bool is_current_user = false;
  long status = 0;
};

Attendee attendee_from_participant(const platform::SystemParticipant& participant);
// The title of the calendar's source; "" when it has none.
std::string source_title(const platform::SystemCalendarInfo& calendar);
// "#rrggbb" in lower-case hex, each component clamped to 0..1; none without a colour.
std::optional<std::string> calendar_color_hex(const platform::SystemCalendarInfo& calendar);
// The first meeting link of its URL, location and notes that the rules name a meeting service.
CalendarEvent event_from_system(const platform::SystemEvent& event, const LinkRules& rules);
// The calendar as the calendar list shows it ("macos:" and its identifier), not hidden.
CalendarSource source_from_system(const platform::SystemCalendarInfo& calendar);

}  // namespace vorbellix::calendar
