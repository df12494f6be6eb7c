/*
 * Decodes Google Calendar answers into plain records and turns event records into the program's
 * own calendar changes. A body is parsed once and read through static field tables that name each
 * JSON key, say whether it must be present and give the member and reader for it. The events
 * decoded from a page then go one by one to event_from_google, which returns an update or a
 * removal. No state is kept between calls: time zone, link rules, colours and calendar come in as
 * arguments.
 */
#include "calendar/google_records.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "calendar/fields.hpp"
#include "calendar/local_day.hpp"
#include "core/json.hpp"
#include "core/rfc3339.hpp"
#include "core/time_zone.hpp"
#include "text/white_space.hpp"

namespace vorbellix::calendar::google {

namespace {

namespace cj = core::json;
using cj::De;
using cj::field;
using cj::Json;

De<std::optional<std::string>> g_opt_text(const Json& v) { return cj::read_optional<std::string>(v, cj::read_string); }

// The check comes before the fields are read, so an array or a text in place of a record is
// reported as a wrong type under the record's name. Reading starts from a default T, which
// supplies the values of absent optional fields.
template <class T>
De<T> g_object(const Json& v, std::string_view name, std::span<const cj::Field<T>> fields) {
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, std::string("struct ") + std::string(name)));
  return cj::read_struct<T>(v, name, fields, T{});
}

// Google sends dateTime for timed events and date for all-day ones. Neither is required here;
// event_time_ms chooses between them and deals with both missing.
De<When> g_when(const Json& v) {
  static const cj::Field<When> fields[] = {
      field("dateTime", false, &When::date_time, g_opt_text),
      field("date", false, &When::date, g_opt_text),
  };
  return g_object<When>(v, "When", fields);
}

De<EntryPoint> g_entry_point(const Json& v) {
  static const cj::Field<EntryPoint> fields[] = {
      field("entryPointType", true, &EntryPoint::entry_point_type, cj::read_string),
      field("uri", true, &EntryPoint::uri, cj::read_string),
  };
  return g_object<EntryPoint>(v, "EntryPoint", fields);
}

// A step in between: g_conference unwraps it, so that an event holds the entry points directly.
struct Conference {
  std::vector<EntryPoint> entry_points;
};

De<std::optional<std::vector<EntryPoint>>> g_conference(const Json& v) {
  // Handled here because g_object refuses null. Null gives none and an object without entryPoints
  // gives an empty list; set_google_conference_url finds no link in either.
  if (v.is_null()) return std::optional<std::vector<EntryPoint>>{};
  static const cj::Field<Conference> fields[] = {
      field("entryPoints", false, &Conference::entry_points,
            [](const Json& j) { return cj::read_vec<EntryPoint>(j, g_entry_point); }),
  };
  auto c = VX_TRY(g_object<Conference>(v, "Conference", fields));
  return std::optional<std::vector<EntryPoint>>(std::move(c.entry_points));
}

De<Attendee> g_attendee(const Json& v) {
  static const cj::Field<Attendee> fields[] = {
      field("displayName", false, &Attendee::display_name, g_opt_text),
      field("email", false, &Attendee::email, g_opt_text),
      field("responseStatus", false, &Attendee::response_status, g_opt_text),
      field("organizer", false, &Attendee::organizer, cj::read_bool),
      field("self", false, &Attendee::self, cj::read_bool),
  };
  return g_object<Attendee>(v, "Attendee", fields);
}

// The id alone is required. Google may send a cancelled event with little more than id and status,
// and demanding a start or an end would fail the page that carries it.
De<GoogleEvent> g_event(const Json& v) {
  using E = GoogleEvent;
  static const cj::Field<E> fields[] = {
      field("id", true, &E::id, cj::read_string),
      field("summary", false, &E::summary, g_opt_text),
      field("description", false, &E::description, g_opt_text),
      field("location", false, &E::location, g_opt_text),
      field("start", false, &E::start, [](const Json& j) { return cj::read_optional<When>(j, g_when); }),
      field("end", false, &E::end, [](const Json& j) { return cj::read_optional<When>(j, g_when); }),
      field("status", false, &E::status, cj::read_string),
      field("attendees", false, &E::attendees, [](const Json& j) { return cj::read_vec<Attendee>(j, g_attendee); }),
      field("recurringEventId", false, &E::recurring_event_id, g_opt_text),
      field("conferenceData", false, &E::conference_entry_points, g_conference),
      field("colorId", false, &E::color_id, g_opt_text),
      field("hangoutLink", false, &E::hangout_link, g_opt_text),
  };
  return g_object<E>(v, "GoogleEvent", fields);
}

De<ListEntry> g_list_entry(const Json& v) {
  using L = ListEntry;
  static const cj::Field<L> fields[] = {
      field("id", true, &L::id, cj::read_string),
      field("summary", false, &L::summary, g_opt_text),
      field("summaryOverride", false, &L::summary_override, g_opt_text),
      field("accessRole", false, &L::access_role, cj::read_string),
      field("selected", false, &L::selected, cj::read_bool),
      field("primary", false, &L::primary, cj::read_bool),
      field("backgroundColor", false, &L::background_color, g_opt_text),
  };
  return g_object<L>(v, "ListEntry", fields);
}

// The parsed JSON is a local and ends with the call, so a reader must return values that do not
// point into it.
template <class T, class F>
De<T> g_document(std::string_view body, F&& read) {
  const auto parsed = VX_TRY(cj::parse_unique_keys(body));
  return read(parsed);
}

// Accepts a whole date and nothing after it: 2024-02-30 is refused as no real day, and
// 2024-02-10T09:00 because of the text left over. The zone decides the instant, so one date gives
// different results in different zones.
std::optional<std::int64_t> local_midnight_ms_of(const std::string& text, const core::TimeZone& zone) {
  std::istringstream in(text);
  date::year_month_day ymd{};
  in >> date::parse("%F", ymd);
  // fail() is asked before peek(), since peek() at the end of the text can itself set the fail
  // bit.
  if (in.fail() || !ymd.ok() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return local_midnight_ms(ymd, zone);
}

}  // namespace

De<CalendarList> decode_calendar_list(std::string_view body) {
  return g_document<CalendarList>(body, [](const Json& v) {
    static const cj::Field<CalendarList> fields[] = {
        field("items", false, &CalendarList::items, [](const Json& j) { return cj::read_vec<ListEntry>(j, g_list_entry); }),
    };
    return g_object<CalendarList>(v, "CalendarList", fields);
  });
}

// Keeps the event colours and flattens them to colour id and background: an entry "5" with the
// background "#abcdef" becomes event["5"] = "#abcdef".
De<Colors> decode_colors(std::string_view body) {
  return g_document<Colors>(body, [](const Json& v) -> De<Colors> {
    struct Swatch {
      std::string background;
    };
    static const cj::Field<Swatch> swatch_fields[] = {field("background", true, &Swatch::background, cj::read_string)};
    // The keys of the event map are data and not fixed names, so a reader written by hand walks
    // them instead of a field table.
    static const cj::Field<Colors> fields[] = {
        {"event", false, [](const Json& j, Colors& c) -> std::optional<cj::DeError> {
           if (!j.is_object()) return cj::invalid_type(j, "a map");
           for (auto it = j.begin(); it != j.end(); ++it) {
             auto s = g_object<Swatch>(it.value(), "Swatch", swatch_fields);
             // One bad swatch fails the whole answer; list_calendars then keeps the colours it
             // already had.
             if (!s) return s.error();
             c.event[it.key()] = std::move(s->background);
           }
           return std::nullopt;
         }},
    };
    return g_object<Colors>(v, "Colors", fields);
  });
}

De<Events> decode_events(std::string_view body) {
  return g_document<Events>(body, [](const Json& v) {
    static const cj::Field<Events> fields[] = {
        field("items", false, &Events::items, [](const Json& j) { return cj::read_vec<GoogleEvent>(j, g_event); }),
        field("nextPageToken", false, &Events::next_page_token, g_opt_text),
        field("nextSyncToken", false, &Events::next_sync_token, g_opt_text),
    };
    return g_object<Events>(v, "Events", fields);
  });
}

De<Primary> decode_primary(std::string_view body) {
  return g_document<Primary>(body, [](const Json& v) {
    static const cj::Field<Primary> fields[] = {field("id", true, &Primary::id, cj::read_string)};
    return g_object<Primary>(v, "Primary", fields);
  });
}

// summaryOverride is the user's own name for the calendar, so it goes before the shared one. Only
// an absent title falls through; one that is present but empty is returned as it is.
std::string calendar_title(const ListEntry& c) {
  if (c.summary_override) return *c.summary_override;
  if (c.summary) return *c.summary;
  return "";
}

// The flag is true for an all-day date. A dateTime carries its own offset, so the zone matters for
// date alone: 2024-05-01T10:00:00+02:00 gives 1714550400000 and false in any zone. A dateTime that
// does not parse gives none, even if a date is there too.
std::optional<std::pair<std::int64_t, bool>> event_time_ms(const When& when, const core::TimeZone& zone) {
  if (when.date_time) {
    const auto parsed = core::rfc3339::parse(*when.date_time);
    if (!parsed) return std::nullopt;
    return std::pair{core::rfc3339::unix_ms(parsed->instant), false};
  }
  if (when.date) {
    const auto ms = local_midnight_ms_of(*when.date, zone);
    if (!ms) return std::nullopt;
    return std::pair{*ms, true};
  }
  return std::nullopt;
}

// The partition is stable, so the others keep Google's order: b, c, o, d with o as the organizer
// becomes o, b, c, d.
void organizer_first(std::vector<const Attendee*>& attendees) {
  std::ranges::stable_partition(attendees, [](const Attendee* a) { return a->organizer; });
}

namespace {

// The Meet link, else the first video entry point, else a link found in the location or the description.
void set_google_conference_url(CalendarEvent& out, const GoogleEvent& e, const LinkRules& rules) {
  if (e.hangout_link) {
    out.conference_url = e.hangout_link;
    return;
  }
  if (e.conference_entry_points) {
    // Entries of other types, such as phone numbers, are passed over, and the search ends at the
    // first video one.
    for (const auto& p : *e.conference_entry_points)
      if (p.entry_point_type == "video") {
        out.conference_url = p.uri;
        break;
      }
  }
  // The texts are searched only while no link has been found, so a link in the description does
  // not replace one from the location.
  if (!out.conference_url && e.location) out.conference_url = fields::conference_url(*e.location, rules);
  if (!out.conference_url && e.description) out.conference_url = fields::conference_url(*e.description, rules);
}

// The other attendees, the organizer first (names, else addresses; then addresses), and the account's
// own answer.
void add_google_attendees(CalendarEvent& out, const GoogleEvent& e) {
  // Pointers into the event's own list, which therefore must not change while they are in use.
  std::vector<const Attendee*> others;
  for (const auto& a : e.attendees)
    if (!a.self) others.push_back(&a);
  organizer_first(others);
  // The names and the addresses are separate lists that need not line up: an attendee with a name
  // but no address is in the first alone, and one with neither is in none. They must not be paired
  // by index.
  for (const Attendee* a : others) {
    if (a->display_name) out.attendees.push_back(*a->display_name);
    else if (a->email) out.attendees.push_back(*a->email);
  }
  for (const Attendee* a : others)
    if (a->email) out.attendee_emails.push_back(*a->email);
  // The first entry marked self decides. needsAction becomes "pending" and other answers, such as
  // accepted, pass unchanged; without an answer self_status is left as it was.
  for (const auto& a : e.attendees) {
    if (!a.self) continue;
    if (a.response_status) out.self_status = *a.response_status == "needsAction" ? "pending" : *a.response_status;
    break;
  }
}

}  // namespace

// Decides what one event does to the cache. An event that does not qualify gives a removal instead
// of nothing, because an incremental read may bring one that was cached earlier and has since lost
// its title or its times.
delta::Change event_from_google(GoogleEvent e, const std::string& account, const ListEntry& calendar,
                                const std::map<std::string, std::string>& colours, const LinkRules& rules,
                                const core::TimeZone& zone) {
  // Tested first, since a cancelled event may lack title and times, and the checks below would
  // make it a plain Remove.
  if (e.status == "cancelled") return delta::RemoveSeries{std::move(e.id)};
  const std::string& role = calendar.access_role;
  // With lesser roles Google may hide an event's details, and an untitled event is then left out.
  // Owners, writers and calendars without a stated role keep their untitled events.
  const bool every_event = role == "owner" || role == "writer" || role.empty();
  if (!every_event && (!e.summary || text::is_blank(*e.summary))) return delta::Remove{std::move(e.id)};
  const auto start = e.start ? event_time_ms(*e.start, zone) : std::nullopt;
  const auto end = e.end ? event_time_ms(*e.end, zone) : std::nullopt;
  // Both ends must be readable; an event with only a start is removed, not given a made-up length.
  if (!start || !end) return delta::Remove{std::move(e.id)};

  CalendarEvent out;
  // The start is part of this id: event abc at 1714550400000 becomes google:abc@1714550400000, and
  // moving it changes the id.
  out.id = fmt::format("google:{}@{}", e.id, start->first);
  out.title = e.summary.value_or("");
  out.start_ms = start->first;
  out.end_ms = end->first;
  out.all_day = start->second;
  out.calendar = calendar_title(calendar);
  if (e.location && !text::is_blank(*e.location)) out.location = e.location;
  set_google_conference_url(out, e, rules);
  add_google_attendees(out, e);

  out.source = "google";
  out.account = account;
  // The same form as the source ids built in list_calendars, which lets an event be matched to its
  // source.
  out.calendar_id = fmt::format("google:{}:{}", account, calendar.id);
  // A colour id that is not in the map is treated like no colour at all: the calendar's background
  // is used below.
  if (e.color_id && !colours.empty()) {
    if (const auto it = colours.find(*e.color_id); it != colours.end()) out.color = it->second;
  }
  if (!out.color) out.color = calendar.background_color;
  // Instances share the id of their series: for the account "work", x_1 and x_2 of series x both
  // give google:work:x. A single event stands under its own id.
  out.series_key = fmt::format("google:{}:{}", account, e.recurring_event_id ? *e.recurring_event_id : e.id);
  out.recurring = e.recurring_event_id.has_value();
  // The plain Google id without the start, the same value that the removals above carry, so later
  // changes to the event meet this entry even after it has moved.
  std::string key = e.id;
  return delta::Upsert{std::move(key), std::move(out)};
}

}  // namespace vorbellix::calendar::google
