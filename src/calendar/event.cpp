/*
 * Writes calendar events and calendar sources as JSON. event_json and source_json build ordered
 * objects field by field, and write_calendar_events_json joins the compact text of each event into
 * one array.
 */
#include "calendar/event.hpp"

#include "core/json.hpp"

namespace vorbellix::calendar {

namespace {

using core::json::OrderedJson;

// Keeps absent and empty apart: no value becomes null, while an empty string stays "".
OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

std::string_view project_via_text(ProjectVia via) {
  switch (via) {
    case ProjectVia::Occurrence: return "occurrence";
    case ProjectVia::Series: return "series";
    case ProjectVia::Note: return "note";
  }
  // Reached only by a value outside the enumeration; without it the function would end with no
  // return value.
  return "occurrence";
}

OrderedJson event_json(const CalendarEvent& e) {
  // The object keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["title"] = e.title;
  o["start_ms"] = e.start_ms;
  o["end_ms"] = e.end_ms;
  o["all_day"] = e.all_day;
  o["calendar"] = e.calendar;
  o["location"] = optional_text(e.location);
  o["conference_url"] = optional_text(e.conference_url);
  o["attendees"] = e.attendees;
  o["attendee_emails"] = e.attendee_emails;
  o["self_status"] = optional_text(e.self_status);
  o["source"] = e.source;
  o["account"] = e.account;
  o["calendar_id"] = e.calendar_id;
  o["color"] = optional_text(e.color);
  o["series_key"] = e.series_key;
  o["recurring"] = e.recurring;
  o["project_id"] = optional_text(e.project_id);
  o["project_via"] = e.project_via ? OrderedJson(project_via_text(*e.project_via)) : OrderedJson(nullptr);
  return o;
}

OrderedJson source_json(const CalendarSource& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["title"] = s.title;
  o["source"] = s.source;
  o["account"] = s.account;
  o["color"] = optional_text(s.color);
  o["hidden"] = s.hidden;
  return o;
}

// Each event is turned into text on its own, so no JSON tree of the whole list is held. An empty
// list gives "[]".
std::string write_calendar_events_json(const std::vector<CalendarEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    out += core::json::compact(event_json(events[i]));
  }
  out += ']';
  return out;
}

}  // namespace vorbellix::calendar
