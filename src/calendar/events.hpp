#pragma once
// Calendar events as every consumer reads them: one record whatever the source, and the one
// reading of all connected sources over a time window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/notetaker.hpp"

namespace vorbellix::calendar {

// How an event's project was found: the occurrence or its series was tied to a project, or an
// earlier meeting of the event has one.
enum class ProjectVia { Occurrence, Series, Note };

// One occurrence of a calendar event; times are Unix milliseconds.
struct CalendarEvent {
  std::string id;
  std::string title;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool all_day = false;
  std::string calendar;
  std::optional<std::string> location;
  std::optional<std::string> conference_url;
  std::vector<std::string> attendees;
  std::vector<std::string> attendee_emails;
  std::optional<std::string> self_status;
  std::string source;
  std::string account;
  std::string calendar_id;
  std::optional<std::string> color;
  std::string series_key;
  bool recurring = false;
  std::optional<std::string> project_id;
  std::optional<ProjectVia> project_via;
  bool operator==(const CalendarEvent&) const = default;
};

inline CalendarEvent clone_event(const CalendarEvent& event) { return event; }

// Every event of the connected sources that overlaps [from_ms, to_ms), sorted by start. Never
// fails: a source that cannot answer contributes nothing. No source is connected in this build
// yet, so the list is empty.
std::vector<CalendarEvent> events_in_window(const settings::Notetaker& notetaker, std::int64_t from_ms, std::int64_t to_ms);

}  // namespace vorbellix::calendar
