#pragma once
// Google Calendar API v3 answers as records, and the conversion of one Google event into a change
// of the remote event cache. No network, no locks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/delta.hpp"
#include "calendar/fields.hpp"
#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"

namespace vorbellix::calendar::google {

struct ListEntry {
  std::string id;
  std::optional<std::string> summary;
  std::optional<std::string> summary_override;
  std::string access_role;
  bool selected = false;
  bool primary = false;
  std::optional<std::string> background_color;
  bool operator==(const ListEntry&) const = default;
};

struct CalendarList {
  std::vector<ListEntry> items;
};

struct Colors {
  std::map<std::string, std::string> event;  // colour id to its background
};

struct When {
  std::optional<std::string> date_time;
  std::optional<std::string> date;
};

struct EntryPoint {
  std::string entry_point_type;
  std::string uri;
};

struct Attendee {
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<std::string> response_status;
  bool organizer = false;
  bool self = false;
};

struct GoogleEvent {
  std::string id;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::optional<When> start;
  std::optional<When> end;
  std::string status;
  std::vector<Attendee> attendees;
  std::optional<std::string> recurring_event_id;
  std::optional<std::vector<EntryPoint>> conference_entry_points;  // conferenceData.entryPoints
  std::optional<std::string> color_id;
  std::optional<std::string> hangout_link;
};

struct Events {
  std::vector<GoogleEvent> items;
  std::optional<std::string> next_page_token;
  std::optional<std::string> next_sync_token;
};

struct Primary {
  std::string id;
};

// Each reads a whole answer body: a key given twice anywhere, a value of the wrong type or a missing
// required key fails the whole answer with the reader's text.
[[nodiscard]] core::json::De<CalendarList> decode_calendar_list(std::string_view body);
[[nodiscard]] core::json::De<Colors> decode_colors(std::string_view body);
[[nodiscard]] core::json::De<Events> decode_events(std::string_view body);
[[nodiscard]] core::json::De<Primary> decode_primary(std::string_view body);

// The calendar's title: its override when present, else its summary, else "".
std::string calendar_title(const ListEntry& calendar);

// Milliseconds and the all-day flag: a dateTime read as RFC 3339, else a date as local midnight
// (the earlier one when midnight comes twice, none when it is skipped).
std::optional<std::pair<std::int64_t, bool>> event_time_ms(const When& when, const core::TimeZone& zone);
// Organizers first, each group in its order.
void organizer_first(std::vector<const Attendee*>& attendees);

// A meeting link in the location or description counts when the rules name its service.
delta::Change event_from_google(GoogleEvent event, const std::string& account, const ListEntry& calendar,
                                const std::map<std::string, std::string>& colours, const LinkRules& rules,
                                const core::TimeZone& zone);

}  // namespace vorbellix::calendar::google
