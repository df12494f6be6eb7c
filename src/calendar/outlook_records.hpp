#pragma once
// Microsoft Graph answers as records, and the conversion of one Graph event into a change of the
// remote event cache. No network, no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/delta.hpp"
#include "calendar/fields.hpp"
#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"

namespace vorbellix::calendar::outlook {

struct Calendar {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> hex_color;
  bool operator==(const Calendar&) const = default;
};

template <class T>
struct Page {
  std::vector<T> value;
  std::optional<std::string> next_link;   // @odata.nextLink
  std::optional<std::string> delta_link;  // @odata.deltaLink
};

struct GraphDateTime {
  std::optional<std::string> date_time;
  std::optional<std::string> time_zone;
};

struct Location {
  std::optional<std::string> display_name;
};

struct OnlineMeeting {
  std::optional<std::string> join_url;
};

struct EmailAddress {
  std::optional<std::string> name;
  std::optional<std::string> address;
};

struct GraphAttendee {
  std::optional<std::string> type;
  std::optional<EmailAddress> email_address;
};

struct Response {
  std::optional<std::string> response;
};

struct GraphEvent {
  std::string id;
  std::optional<std::string> subject;
  std::optional<GraphDateTime> start;
  std::optional<GraphDateTime> end;
  bool is_all_day = false;
  bool is_cancelled = false;
  std::optional<Location> location;
  std::optional<OnlineMeeting> online_meeting;
  std::optional<std::string> online_meeting_url;
  std::optional<std::string> body_preview;
  std::vector<GraphAttendee> attendees;
  std::optional<GraphAttendee> organizer;
  std::optional<Response> response_status;
  std::optional<std::string> series_master_id;
  std::optional<std::string> type;
  bool removed = false;  // @removed present and not null
};

// The fields of an event that a plain calendar-view read asks for.
inline constexpr std::string_view kEventSelect =
    "id,subject,start,end,isAllDay,isCancelled,location,onlineMeeting,onlineMeetingUrl,bodyPreview,attendees,"
    "organizer,responseStatus,seriesMasterId,type";

// Each reads a whole answer body: a key given twice anywhere, a value of the wrong type or a missing
// required key fails the whole page with the reader's text.
[[nodiscard]] core::json::De<Page<Calendar>> decode_calendar_page(std::string_view body);
[[nodiscard]] core::json::De<Page<GraphEvent>> decode_event_page(std::string_view body);

// The calendar's colour: a text of exactly 7 bytes beginning with "#", else none.
std::optional<std::string> calendar_colour(const Calendar& calendar);

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of up to nine digits, read as UTC (or, all day,
// its date at local midnight); none for any other text.
std::optional<std::int64_t> parse_graph_time(const GraphDateTime& time, bool all_day, const core::TimeZone& zone);

// A meeting link in the location or body preview counts when the rules name its service.
delta::Change change_from_event(GraphEvent event, const std::string& account, const Calendar& calendar,
                                const LinkRules& rules, const core::TimeZone& zone);

}  // namespace vorbellix::calendar::outlook
