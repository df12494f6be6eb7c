#pragma once
// One occurrence of a calendar event, whatever its source, and its JSON form: every member always
// written in declaration order, an absent optional as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"

namespace vorbellix::calendar {

// How an event's project was found.
enum class ProjectVia { Occurrence, Series, Note };

struct CalendarEvent {
  std::string id;  // the source's event key, "@" and start_ms; also the reminders' key
  std::string title;
  std::int64_t start_ms = 0;  // milliseconds since the Unix epoch
  std::int64_t end_ms = 0;
  bool all_day = false;
  std::string calendar;
  std::optional<std::string> location;
  std::optional<std::string> conference_url;  // its presence makes the event joinable
  std::vector<std::string> attendees;
  std::vector<std::string> attendee_emails;
  std::optional<std::string> self_status;  // "pending", "accepted", "declined" or "tentative"
  std::string source;                      // "macos", "google" or "outlook"
  std::string account;
  std::string calendar_id;
  std::optional<std::string> color;
  std::string series_key;
  bool recurring = false;
  std::optional<std::string> project_id;
  std::optional<ProjectVia> project_via;

  bool operator==(const CalendarEvent&) const = default;
};

// A copy of the whole record, for a caller that keeps one event of a list it was lent.
inline CalendarEvent clone_event(const CalendarEvent& event) { return event; }

// One calendar as the calendar list shows it; its JSON object has these keys in this order.
struct CalendarSource {
  std::string id;  // "macos:{id}", "google:{account}:{id}" or "outlook:{account}:{id}"
  std::string title;
  std::string source;  // "macos", "google" or "outlook"
  std::string account;
  std::optional<std::string> color;
  bool hidden = false;

  bool operator==(const CalendarSource&) const = default;
};

std::string_view project_via_text(ProjectVia via);
core::json::OrderedJson event_json(const CalendarEvent& event);
core::json::OrderedJson source_json(const CalendarSource& source);
// "[" the objects of event_json separated by "," "]", compact.
std::string write_calendar_events_json(const std::vector<CalendarEvent>& events);

}  // namespace vorbellix::calendar
