/*
 * Turns Microsoft Graph answer bodies into records, and each event record into an upsert or a
 * removal for the remote event cache. A body is parsed once, then walked by small readers that
 * nest as the JSON does, and a failure in one of them fails the page. Conversion is a separate
 * step that works on a single decoded event: it settles first whether the event can be kept, then
 * fills the cache entry field by field. Apart from the constant field tables no state is shared,
 * so pages and events can be handled in any order.
 */
#include "calendar/outlook_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "calendar/fields.hpp"
#include "calendar/local_day.hpp"
#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "text/white_space.hpp"

namespace vorbellix::calendar::outlook {

namespace {

namespace cj = core::json;
using cj::De;
using cj::field;
using cj::Json;

constexpr std::string_view kRecordsTarget = "vorbellix_lib::calendar::outlook";

De<std::optional<std::string>> o_text(const Json& v) { return cj::read_optional<std::string>(v, cj::read_string); }

// Shared body of the record readers. Anything but an object is refused before the fields are
// looked at, with an error naming the record, and filling starts from a default `T{}`.
template <class T>
De<T> o_object(const Json& v, std::string_view name, std::span<const cj::Field<T>> fields) {
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, std::string("struct ") + std::string(name)));
  return cj::read_struct<T>(v, name, fields, T{});
}

// Wraps a reader for use in a field table. `read` is captured by value because the static tables
// keep the returned lambda after the building call has ended.
template <class T, class F>
auto o_optional(F read) {
  return [read](const Json& j) { return cj::read_optional<T>(j, read); };
}

De<GraphDateTime> o_date_time(const Json& v) {
  static const cj::Field<GraphDateTime> fields[] = {
      field("dateTime", false, &GraphDateTime::date_time, o_text),
      field("timeZone", false, &GraphDateTime::time_zone, o_text),
  };
  return o_object<GraphDateTime>(v, "GraphDateTime", fields);
}

De<Location> o_location(const Json& v) {
  static const cj::Field<Location> fields[] = {field("displayName", false, &Location::display_name, o_text)};
  return o_object<Location>(v, "Location", fields);
}

De<OnlineMeeting> o_online_meeting(const Json& v) {
  static const cj::Field<OnlineMeeting> fields[] = {field("joinUrl", false, &OnlineMeeting::join_url, o_text)};
  return o_object<OnlineMeeting>(v, "OnlineMeeting", fields);
}

De<EmailAddress> o_email(const Json& v) {
  static const cj::Field<EmailAddress> fields[] = {
      field("name", false, &EmailAddress::name, o_text),
      field("address", false, &EmailAddress::address, o_text),
  };
  return o_object<EmailAddress>(v, "EmailAddress", fields);
}

De<GraphAttendee> o_attendee(const Json& v) {
  static const cj::Field<GraphAttendee> fields[] = {
      field("type", false, &GraphAttendee::type, o_text),
      field("emailAddress", false, &GraphAttendee::email_address, o_optional<EmailAddress>(o_email)),
  };
  return o_object<GraphAttendee>(v, "GraphAttendee", fields);
}

De<Response> o_response(const Json& v) {
  static const cj::Field<Response> fields[] = {field("response", false, &Response::response, o_text)};
  return o_object<Response>(v, "Response", fields);
}

// Only "id" is required. Graph's delta answers report a deleted event with little more than its id
// and "@removed", and such an entry must still decode so that it can become a removal.
De<GraphEvent> o_event(const Json& v) {
  using E = GraphEvent;
  static const cj::Field<E> fields[] = {
      field("id", true, &E::id, cj::read_string),
      field("subject", false, &E::subject, o_text),
      field("start", false, &E::start, o_optional<GraphDateTime>(o_date_time)),
      field("end", false, &E::end, o_optional<GraphDateTime>(o_date_time)),
      field("isAllDay", false, &E::is_all_day, cj::read_bool),
      field("isCancelled", false, &E::is_cancelled, cj::read_bool),
      field("location", false, &E::location, o_optional<Location>(o_location)),
      field("onlineMeeting", false, &E::online_meeting, o_optional<OnlineMeeting>(o_online_meeting)),
      field("onlineMeetingUrl", false, &E::online_meeting_url, o_text),
      field("bodyPreview", false, &E::body_preview, o_text),
      field("attendees", false, &E::attendees, [](const Json& j) { return cj::read_vec<GraphAttendee>(j, o_attendee); }),
      field("organizer", false, &E::organizer, o_optional<GraphAttendee>(o_attendee)),
      field("responseStatus", false, &E::response_status, o_optional<Response>(o_response)),
      field("seriesMasterId", false, &E::series_master_id, o_text),
      field("type", false, &E::type, o_text),
      {"@removed", false, [](const Json& j, E& e) -> std::optional<cj::DeError> {
         // Presence is the signal: whatever object Graph puts here, such as one giving a reason,
         // is not read further.
         e.removed = !j.is_null();
         return std::nullopt;
       }},
  };
  return o_object<E>(v, "GraphEvent", fields);
}

De<Calendar> o_calendar(const Json& v) {
  static const cj::Field<Calendar> fields[] = {
      field("id", true, &Calendar::id, cj::read_string),
      field("name", false, &Calendar::name, o_text),
      field("hexColor", false, &Calendar::hex_color, o_text),
  };
  return o_object<Calendar>(v, "Calendar", fields);
}

// Shared by calendar and event pages. "value" is required, so a JSON object without it, such as an
// error answer, fails instead of passing for an empty page.
template <class T, class F>
De<Page<T>> o_page(std::string_view body, F read_element) {
  const auto parsed = VX_TRY(cj::parse_unique_keys(body));
  // Not static, unlike the other tables: the lambda holds a reference to this call's
  // `read_element`, which would dangle on the next call.
  const cj::Field<Page<T>> fields[] = {
      field("value", true, &Page<T>::value, [&](const Json& j) { return cj::read_vec<T>(j, read_element); }),
      field("@odata.nextLink", false, &Page<T>::next_link, o_text),
      field("@odata.deltaLink", false, &Page<T>::delta_link, o_text),
  };
  return o_object<Page<T>>(parsed, "Page", fields);
}

// Exactly `n` decimal digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // Must come before the loop, which indexes without a further check. Text that is too short gives
  // none.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Callers ask for nine digits at most, and 999,999,999 still fits a 32-bit int.
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A date and the time within it, with no zone attached. `ms_of_day` runs from 0 to 86,399,999.
struct GraphTime {
  date::year_month_day day;
  std::int64_t ms_of_day = 0;
};

std::optional<GraphTime> read_graph_time(std::string_view s) {
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // The digit checks have to stand before the separator checks: once the seconds at 17 and 18 were
  // read, the text has at least 19 characters and `s[4]` to `s[16]` exist.
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  std::int64_t ms = 0;
  if (s.size() > 19) {
    const std::string_view fraction = s.substr(20);
    // A lone trailing dot, a "Z" or an offset such as "+02:00" is refused here, so the text must
    // carry no zone of its own.
    if (s[19] != '.' || fraction.empty() || fraction.size() > 9) return std::nullopt;
    if (!digits(fraction, 0, fraction.size())) return std::nullopt;
    // Takes the first three digits, padding with zeros and cutting the rest: ".5" gives 500 and
    // ".1239999" gives 123, not 124.
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  const date::year_month_day day{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  // `ok()` catches dates that don't exist, such as 30 February. An hour of 24 and a leap second of
  // 60 are refused too.
  if (!day.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  // 09:30:00.25 gives 34,200 seconds, so 34,200,000 + 250 = 34,200,250.
  return GraphTime{day, ((*h * 60 + *mi) * 60 + *sec) * std::int64_t{1000} + ms};
}

bool present_not_blank(const std::optional<std::string>& s) { return s && !text::is_blank(*s); }

}  // namespace

De<Page<Calendar>> decode_calendar_page(std::string_view body) { return o_page<Calendar>(body, o_calendar); }
De<Page<GraphEvent>> decode_event_page(std::string_view body) { return o_page<GraphEvent>(body, o_event); }

std::optional<std::string> calendar_colour(const Calendar& calendar) {
  if (calendar.hex_color && calendar.hex_color->size() == 7 && calendar.hex_color->front() == '#')
    return calendar.hex_color;
  return std::nullopt;
}

std::optional<std::int64_t> parse_graph_time(const GraphDateTime& time, bool all_day, const core::TimeZone& zone) {
  if (!time.date_time) return std::nullopt;
  const auto parsed = read_graph_time(*time.date_time);
  if (!parsed) return std::nullopt;
  // An all-day event is a date and not an instant, so its clock time and `time_zone` play no part
  // and the day starts at midnight in the user's `zone`.
  if (all_day) return local_midnight_ms(parsed->day, zone);
  if (time.time_zone && *time.time_zone != "UTC")
    core::log::debug(kRecordsTarget, "outlook: an event came in {}, read as UTC", *time.time_zone);
  // Whole days since 1970-01-01, negative before it. 1970-01-02T00:00:01.5 gives 1 * 86,400,000 +
  // 1,500 = 86,401,500.
  const std::int64_t days = date::sys_days(parsed->day).time_since_epoch().count();
  return days * 86'400'000 + parsed->ms_of_day;
}

namespace {

// The meeting's join link, else a link found in its location or its preview.
void set_conference_url(CalendarEvent& out, const GraphEvent& e, const LinkRules& rules) {
  const std::optional<std::string> candidate =
      e.online_meeting && e.online_meeting->join_url ? e.online_meeting->join_url : e.online_meeting_url;
  if (present_not_blank(candidate)) out.conference_url = candidate;
  // Reads `out.location`, so the caller must set the location first. Each fallback runs only while
  // no link has been found.
  if (!out.conference_url && out.location) out.conference_url = fields::conference_url(*out.location, rules);
  if (!out.conference_url && e.body_preview) out.conference_url = fields::conference_url(*e.body_preview, rules);
}

// The people invited besides the account and the rooms, the organizer first: names (else addresses),
// then addresses.
void add_attendees(CalendarEvent& out, const GraphEvent& e, const std::string& account) {
  const std::string me = core::ascii::lower(account);
  const auto address_of = [](const GraphAttendee& a) -> std::optional<std::string> {
    if (!a.email_address || !a.email_address->address) return std::nullopt;
    return core::ascii::lower(*a.email_address->address);
  };
  const std::optional<std::string> organizer = e.organizer ? address_of(*e.organizer) : std::nullopt;
  std::vector<const GraphAttendee*> listed;
  for (const auto& a : e.attendees) {
    if (a.type && *a.type == "resource") continue;
    // An attendee without an address can't be matched to the account and stays listed.
    if (const auto address = address_of(a); address && *address == me) continue;
    listed.push_back(&a);
  }
  // Moves the organizer forward and leaves the others in Graph's order. An organizer who is not
  // among the attendees is not added.
  std::ranges::stable_partition(listed, [&](const GraphAttendee* a) { return address_of(*a) == organizer; });
  for (const GraphAttendee* a : listed) {
    if (!a->email_address) continue;
    if (present_not_blank(a->email_address->name)) out.attendees.push_back(*a->email_address->name);
    else if (a->email_address->address) out.attendees.push_back(*a->email_address->address);
  }
  // A separate pass, as the two lists need not line up by index: someone with a name but no
  // address appears only in `attendees`.
  for (const GraphAttendee* a : listed)
    if (a->email_address && a->email_address->address) out.attendee_emails.push_back(*a->email_address->address);
}

// The account's own answer, in the calendar's words.
void set_self_status(CalendarEvent& out, const GraphEvent& e) {
  if (e.response_status && e.response_status->response) {
    const std::string& r = *e.response_status->response;
    // The organizer has no invitation to answer and counts as accepted. A value not named here,
    // such as "none", leaves `self_status` as it was.
    if (r == "accepted" || r == "organizer") out.self_status = "accepted";
    else if (r == "tentativelyAccepted") out.self_status = "tentative";
    else if (r == "declined") out.self_status = "declined";
    else if (r == "notResponded") out.self_status = "pending";
  }
}

}  // namespace

delta::Change change_from_event(GraphEvent e, const std::string& account, const Calendar& calendar,
                                const LinkRules& rules, const core::TimeZone& zone) {
  if (e.removed || e.is_cancelled) return delta::Remove{std::move(e.id)};
  const auto start = e.start ? parse_graph_time(*e.start, e.is_all_day, zone) : std::nullopt;
  const auto end = e.end ? parse_graph_time(*e.end, e.is_all_day, zone) : std::nullopt;
  // Without both times there is nothing to place on a calendar. Sending a removal, not skipping
  // the event, also clears a copy cached from an earlier read.
  if (!start || !end) return delta::Remove{std::move(e.id)};

  CalendarEvent out;
  // The start is part of this id, so a moved event gets a new one: event "A" at 86400000 becomes
  // "outlook:A@86400000".
  out.id = fmt::format("outlook:{}@{}", e.id, *start);
  out.title = e.subject.value_or("");
  out.start_ms = *start;
  out.end_ms = *end;
  out.all_day = e.is_all_day;
  out.calendar = calendar.name.value_or("");
  if (e.location && present_not_blank(e.location->display_name)) out.location = e.location->display_name;
  set_conference_url(out, e, rules);
  add_attendees(out, e, account);
  set_self_status(out, e);

  out.source = "outlook";
  out.account = account;
  out.calendar_id = fmt::format("outlook:{}:{}", account, calendar.id);
  out.color = calendar_colour(calendar);
  if (e.series_master_id) {
    // Occurrences share their master's id here. A master has no `series_master_id` and uses its
    // own id below, which gives the same key: master "M" and its occurrences all get
    // "outlook:{account}:M".
    out.series_key = fmt::format("outlook:{}:{}", account, *e.series_master_id);
    out.recurring = true;
  } else {
    out.series_key = fmt::format("outlook:{}:{}", account, e.id);
    out.recurring = e.type && *e.type == "seriesMaster";
  }
  // The cache key is Graph's bare id, the same one the removals above carry. It doesn't change
  // when the event moves, so a later change finds the earlier entry.
  std::string key = e.id;
  return delta::Upsert{std::move(key), std::move(out)};
}

}  // namespace vorbellix::calendar::outlook
