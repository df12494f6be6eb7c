#pragma once
// Projects: the records of the project side of meetings.sqlite with their JSON forms and read
// queries, the upcoming calendar meetings of a project, the user's own transcript lines under their
// name, the project commands of the web front end and the suggestion of a project for a meeting.
//
// The queries run on a database the caller holds; the commands take the meetings-database lock
// themselves, record sync changes before giving it back and send their events only afterwards.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calendar/event.hpp"
#include "calendar/window.hpp"
#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/rows.hpp"
#include "platform/shell.hpp"
#include "settings/notetaker.hpp"

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::meeting::commands {

using vorbellix::platform::PageAnswer;

inline constexpr std::int64_t kUpcomingWindowMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kOwnNameChars = 41;

struct ProjectSummary {
  store::Project project;
  std::uint32_t notes = 0;
  std::uint32_t open_todos = 0;
  std::uint32_t done_todos = 0;
  std::optional<std::int64_t> last_note_at;
  bool operator==(const ProjectSummary&) const = default;
};

enum class ProjectEventKind { Occurrence, Series };

struct ProjectEvent {
  std::string project_id;
  ProjectEventKind kind = ProjectEventKind::Occurrence;
  std::string key;
  std::string title;
  bool operator==(const ProjectEvent&) const = default;
};

struct ProjectTodo {
  store::Todo todo;
  std::string meeting_title;
  std::int64_t meeting_started_at = 0;
  bool operator==(const ProjectTodo&) const = default;
};

// The query of ProjectSummary rows, without a WHERE clause.
extern const std::string_view PROJECT_SUMMARY_SELECT;

std::string_view event_kind_text(ProjectEventKind kind);
// Exactly "occurrence" or "series".
[[nodiscard]] std::optional<ProjectEventKind> parse_event_kind(std::string_view text);

[[nodiscard]] db::Result<ProjectSummary> project_summary_from_row(const db::Row& row);
[[nodiscard]] db::Result<ProjectEvent> project_event_from_row(const db::Row& row);

core::json::OrderedJson project_json(const store::Project& p);
core::json::OrderedJson project_summary_json(const ProjectSummary& s);
core::json::OrderedJson project_event_json(const ProjectEvent& e);
core::json::OrderedJson project_todo_json(const ProjectTodo& t);

// Active projects first, then by lower-cased name, then oldest first.
[[nodiscard]] store::Result<std::vector<ProjectSummary>> query_projects(store::MeetingDb& db, bool include_archived);
[[nodiscard]] store::Result<ProjectSummary> read_project_summary(store::MeetingDb& db, std::string_view id);
// Series ties first, then by title, then key.
[[nodiscard]] store::Result<std::vector<ProjectEvent>> events_of_project(store::MeetingDb& db, std::string_view id);
// Newest first.
[[nodiscard]] store::Result<std::vector<std::string>> meetings_of_project(store::MeetingDb& db, std::string_view id);
// Newest meeting first, each meeting's items in their own order.
[[nodiscard]] store::Result<std::vector<ProjectTodo>> todos_of_project(store::MeetingDb& db, std::string_view id,
                                                                       bool include_done);

// The calendar events from now to 30 days on. Reads the calendars: never call it holding the lock.
std::vector<calendar::CalendarEvent> upcoming_calendar_events(calendar::Clients& clients, const settings::Notetaker& notetaker,
                                                              std::int64_t now_ms);
// The events tied to the project (each event's project filled in), by start; a failed lookup is
// logged and gives none.
std::vector<calendar::CalendarEvent> upcoming_for_project(std::vector<calendar::CalendarEvent> events,
                                                          store::MeetingDb& db, std::string_view project_id);
// "title — 2026-05-04 09:30" (the date alone for an all-day event), the fallback for a blank title.
std::vector<std::string> upcoming_lines(const std::vector<calendar::CalendarEvent>& events, std::string_view fallback,
                                        const core::TimeZone& zone);

void sort_newest_first(std::vector<store::MeetingDetail>& meetings);
// The name profiles.json gives the runtime's profile, when it has one.
std::optional<std::string> profile_display_name(const account::Runtime& rt);
// Lines labelled exactly "You" take the name, when it is a plausible person's name.
void name_own_lines(std::vector<store::Segment>& lines, const std::optional<std::string>& name);

// ---- suggestion ---------------------------------------------------------------------------------

// Lower-case alphabetic words separated by single spaces.
std::string normalize_title(std::string_view title);
// The one project with the highest count, when that count reaches the threshold.
std::optional<std::string> unique_best(const std::unordered_map<std::string, std::uint32_t>& counts,
                                       std::uint32_t threshold);

// ---- commands -----------------------------------------------------------------------------------

[[nodiscard]] PageAnswer list_projects_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer create_project_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer update_project_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer set_project_archived_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                        const core::json::Json& args);
[[nodiscard]] PageAnswer delete_project_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
// `upcoming`: the calendar events of the next 30 days, read before the call.
[[nodiscard]] PageAnswer get_project_command(MeetingState& meetings, const core::json::Json& args,
                               std::vector<calendar::CalendarEvent> upcoming);
[[nodiscard]] PageAnswer set_meeting_project_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                       const core::json::Json& args);
[[nodiscard]] PageAnswer assign_project_event_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                        const core::json::Json& args);
[[nodiscard]] PageAnswer unassign_project_event_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                          const core::json::Json& args);
[[nodiscard]] PageAnswer suggest_project_command(MeetingState& meetings, const core::json::Json& args);

// "project://changed" with the id, or null.
void emit_project_changed(vorbellix::platform::Shell& app, const std::optional<std::string>& id);
// The project's sync change, when sync capture is attached; a read failure is logged.
void queue_project_change(store::MeetingDb& db, std::string_view project_id);

}  // namespace vorbellix::meeting::commands
