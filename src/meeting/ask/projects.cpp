/*
 * Groups meetings and calendar events under projects, and answers the page commands that list,
 * change, tie and suggest them. The query helpers work on a database the caller already holds and
 * return store errors, which the commands turn into sentences for the page. A command that writes
 * reads its arguments first, takes the database guard, changes the rows, and tells the pages only
 * after the guard is released. Where a project or meeting row changes, it is also queued for sync
 * while the guard is still held. The suggestion command tallies filed meetings and tied events per
 * open project and answers only when one project is clearly ahead.
 */
#include "meeting/ask/projects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "account/profiles.hpp"
#include "calendar/window.hpp"
#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/lines/ask_context.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/start.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/session_db.hpp"
#include "sync/bootstrap/bootstrap.hpp"
#include "sync/capture.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::commands {

namespace {

using core::json::Json;
using core::json::OrderedJson;
using store::MeetingStoreError;
namespace args = core::args;

store::MeetingDb& project_db(store::DbGuard& guard) { return *guard.get(); }
// A database failure as the sentence the page shows.
PageAnswer project_answer(const OrderedJson& value) {
  return vorbellix::platform::JsonText{core::json::compact(value)};
}
PageAnswer null_answer() { return vorbellix::platform::JsonText{"null"}; }

MeetingStoreError project_missing(std::string_view id) {
  return {MeetingStoreError::Kind::ProjectNotFound, std::string(id)};
}
MeetingStoreError meeting_missing(std::string_view id) {
  return {MeetingStoreError::Kind::MeetingNotFound, std::string(id)};
}

// There is no default label, so a compiler that checks switches can point out a value added later.
// Whatever has no case of its own comes out as Note.
calendar::ProjectVia calendar_via(session::ProjectVia via) {
  switch (via) {
    case session::ProjectVia::Occurrence: return calendar::ProjectVia::Occurrence;
    case session::ProjectVia::Series: return calendar::ProjectVia::Series;
    case session::ProjectVia::Note: break;
  }
  return calendar::ProjectVia::Note;
}

// Takes letters and digits of any script, a space, brackets, a hyphen, a full stop and both the
// straight and the curly apostrophe. "Anne-Marie (Ops)" passes, while a colon, a slash or a line
// feed makes name_own_lines refuse the whole name.
bool own_name_char(char32_t c) {
  return text::is_alphabetic(c) || text::is_numeric(c) || c == U' ' || c == U'\'' || c == U'(' || c == U')' ||
         c == U'-' || c == U'.' || c == U'\u2019';
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

void queue_meeting_if_synced(store::MeetingDb& db, std::string_view id) {
  if (db.sync) store::queue_meeting_change(db, id);
}

// The full mapping can turn one character into several, so offsets into the result do not fit the
// input.
std::string lower_unicode(std::string_view s) { return text::lowercase_full_mapping(s); }

}  // namespace

const std::string_view PROJECT_SUMMARY_SELECT =
    "SELECT p.id, p.name, p.description, p.archived_at, p.created_at, p.updated_at, "
    "(SELECT COUNT(*) FROM meetings m WHERE m.project_id = p.id), "
    "(SELECT COUNT(*) FROM todos t JOIN meetings m ON m.id = t.meeting_id WHERE m.project_id = p.id AND t.done = 0), "
    "(SELECT COUNT(*) FROM todos t JOIN meetings m ON m.id = t.meeting_id WHERE m.project_id = p.id AND t.done <> 0), "
    "(SELECT MAX(m.started_at) FROM meetings m WHERE m.project_id = p.id) "
    "FROM projects p";

std::string_view event_kind_text(ProjectEventKind kind) {
  return kind == ProjectEventKind::Series ? "series" : "occurrence";
}

// Matches exactly, including case, and gives nothing for other text, so the caller decides what a
// bad word means.
std::optional<ProjectEventKind> parse_event_kind(std::string_view text) {
  if (text == "occurrence") return ProjectEventKind::Occurrence;
  if (text == "series") return ProjectEventKind::Series;
  return std::nullopt;
}

db::Result<ProjectSummary> project_summary_from_row(const db::Row& row) {
  ProjectSummary s;
  s.project = VX_TRY(store::project_from_row(row));
  VX_TRY(store::read_count(row, 6, s.notes));
  VX_TRY(store::read_count(row, 7, s.open_todos));
  VX_TRY(store::read_count(row, 8, s.done_todos));
  s.last_note_at = VX_TRY(row.get<std::optional<std::int64_t>>(9));
  return s;
}

db::Result<ProjectEvent> project_event_from_row(const db::Row& row) {
  ProjectEvent e;
  e.project_id = VX_TRY(row.get<std::string>(0));
  // Stored text other than "series" reads as an occurrence, so an odd row does not fail the whole
  // list; arguments from the page go through the strict parse_event_kind instead.
  e.kind = VX_TRY(row.get<std::string>(1)) == "series" ? ProjectEventKind::Series : ProjectEventKind::Occurrence;
  e.key = VX_TRY(row.get<std::string>(2));
  e.title = VX_TRY(row.get<std::string>(3));
  return e;
}

OrderedJson project_json(const store::Project& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["description"] = p.description;
  o["archived_at"] = p.archived_at ? OrderedJson(*p.archived_at) : OrderedJson(nullptr);
  o["created_at"] = p.created_at;
  o["updated_at"] = p.updated_at;
  return o;
}

// Builds on project_json, so a member added there also shows up in summaries, ahead of the counts.
OrderedJson project_summary_json(const ProjectSummary& s) {
  OrderedJson o = project_json(s.project);
  o["notes"] = s.notes;
  o["open_todos"] = s.open_todos;
  o["done_todos"] = s.done_todos;
  o["last_note_at"] = s.last_note_at ? OrderedJson(*s.last_note_at) : OrderedJson(nullptr);
  return o;
}

OrderedJson project_event_json(const ProjectEvent& e) {
  OrderedJson o = OrderedJson::object();
  o["project_id"] = e.project_id;
  o["kind"] = event_kind_text(e.kind);
  o["key"] = e.key;
  o["title"] = e.title;
  return o;
}

OrderedJson project_todo_json(const ProjectTodo& t) {
  OrderedJson o = OrderedJson::object();
  o["id"] = t.todo.id;
  o["meeting_id"] = t.todo.meeting_id;
  o["title"] = t.todo.title;
  o["owner"] = t.todo.owner ? OrderedJson(*t.todo.owner) : OrderedJson(nullptr);
  o["done"] = t.todo.done;
  o["meeting_title"] = t.meeting_title;
  o["meeting_started_at"] = t.meeting_started_at;
  return o;
}

store::Result<std::vector<ProjectSummary>> query_projects(store::MeetingDb& db, bool include_archived) {
  std::vector<ProjectSummary> rows;
  // With ?1 = 1 the condition holds for every row; with 0 only the test for a null archived_at is
  // left.
  const std::string sql = std::string(PROJECT_SUMMARY_SELECT) + " WHERE ?1 OR p.archived_at IS NULL";
  VX_TRY_AS(db::query_all(db.conn, sql, {std::int64_t(include_archived ? 1 : 0)},
                          [&](const db::Row& row) -> db::Status {
                            rows.push_back(VX_TRY(project_summary_from_row(row)));
                            return {};
                          }),
            MeetingStoreError::database);
  using Key = std::tuple<bool, std::string, std::int64_t>;
  // Sorted here and not in SQL because SQLite's built-in case folding covers only ASCII. The key
  // compares archived state first, and false sorts before true, then the lowercased name, then the
  // creation time. Open "beta", archived "Aaa" and open "Alpha" come out as Alpha, beta, Aaa.
  std::vector<std::pair<Key, ProjectSummary>> keyed;
  keyed.reserve(rows.size());
  for (auto& s : rows) {
    // The key copies what it needs from the summary, so it must be built before the summary is
    // moved on the next line.
    Key key{s.project.archived_at.has_value(), lower_unicode(s.project.name), s.project.created_at};
    keyed.emplace_back(std::move(key), std::move(s));
  }
  // Compares the keys alone, as the summaries have no order of their own.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProjectSummary> out;
  out.reserve(keyed.size());
  for (auto& [key, s] : keyed) out.push_back(std::move(s));
  return out;
}

store::Result<ProjectSummary> read_project_summary(store::MeetingDb& db, std::string_view id) {
  const std::string sql = std::string(PROJECT_SUMMARY_SELECT) + " WHERE p.id = ?1";
  auto row = VX_TRY_AS(db::query_one(db.conn, sql, {id}, project_summary_from_row), MeetingStoreError::database);
  // An id without a row is an error of its own kind, not an empty summary, so get_project_command
  // can stop on it.
  if (!row) return std::unexpected(project_missing(id));
  return std::move(*row);
}

store::Result<std::vector<ProjectEvent>> events_of_project(store::MeetingDb& db, std::string_view id) {
  std::vector<ProjectEvent> out;
  // Descending kind puts "series" before "occurrence", so ties to a whole series come first; the
  // key settles equal titles.
  VX_TRY_AS(db::query_all(db.conn,
                          "SELECT project_id, kind, key, title FROM project_events WHERE project_id = ?1 "
                          "ORDER BY kind DESC, title, key",
                          {id},
                          [&](const db::Row& row) -> db::Status {
                            out.push_back(VX_TRY(project_event_from_row(row)));
                            return {};
                          }),
            MeetingStoreError::database);
  return out;
}

// Newest first. An unknown project id gives an empty list, not an error.
store::Result<std::vector<std::string>> meetings_of_project(store::MeetingDb& db, std::string_view id) {
  std::vector<std::string> out;
  VX_TRY_AS(db::query_all(db.conn, "SELECT id FROM meetings WHERE project_id = ?1 ORDER BY started_at DESC", {id},
                          [&](const db::Row& row) -> db::Status {
                            out.push_back(VX_TRY(row.get<std::string>(0)));
                            return {};
                          }),
            MeetingStoreError::database);
  return out;
}

store::Result<std::vector<ProjectTodo>> todos_of_project(store::MeetingDb& db, std::string_view id, bool include_done) {
  std::vector<ProjectTodo> out;
  VX_TRY_AS(db::query_all(db.conn,
                          "SELECT t.id, t.meeting_id, t.title, t.owner, t.done, m.title, m.started_at "
                          "FROM todos t JOIN meetings m ON m.id = t.meeting_id "
                          "WHERE m.project_id = ?1 AND (?2 OR t.done = 0) "
                          "ORDER BY m.started_at DESC, t.sort, t.id",
                          {id, std::int64_t(include_done ? 1 : 0)},
                          [&](const db::Row& row) -> db::Status {
                            ProjectTodo t;
                            t.todo.id = VX_TRY(row.get<std::int64_t>(0));
                            t.todo.meeting_id = VX_TRY(row.get<std::string>(1));
                            t.todo.title = VX_TRY(row.get<std::string>(2));
                            t.todo.owner = VX_TRY(row.get<std::optional<std::string>>(3));
                            t.todo.done = VX_TRY(row.get<bool>(4));
                            t.meeting_title = VX_TRY(row.get<std::string>(5));
                            t.meeting_started_at = VX_TRY(row.get<std::int64_t>(6));
                            out.push_back(std::move(t));
                            return {};
                          }),
            MeetingStoreError::database);
  return out;
}

// Needs no database, so the calendars can be asked before the lock is taken; get_project_command
// accepts a finished list of events for that reason.
std::vector<calendar::CalendarEvent> upcoming_calendar_events(calendar::Clients& clients, const settings::Notetaker& notetaker,
                                                              std::int64_t now_ms) {
  return calendar::events_in_window(clients, notetaker, now_ms, now_ms + kUpcomingWindowMs);
}

// Resolves the project of each event against the stored ties, then keeps the events that came out
// as this project, ordered by start and then end. The caller holds the database.
std::vector<calendar::CalendarEvent> upcoming_for_project(std::vector<calendar::CalendarEvent> events,
                                                          store::MeetingDb& db, std::string_view project_id) {
  for (calendar::CalendarEvent& e : events) {
    // An empty series key becomes no key at all, so a one-off event is not looked up as part of a
    // series named by empty text.
    const std::optional<std::string_view> series =
        e.series_key.empty() ? std::nullopt : std::optional<std::string_view>(e.series_key);
    auto found = session::project_for_calendar_event(db, e.id, series);
    if (!found) {
      // One failed lookup gives up the whole list with a warning; the project page then opens
      // without upcoming events instead of failing.
      core::log::warn(kLogTarget, "project: upcoming meetings not resolved: {}", found.error().message());
      return {};
    }
    if (*found) {
      e.project_id = (*found)->first;
      e.project_via = calendar_via((*found)->second);
    } else {
      // Clears whatever the event carried when it came in, so that only what the database says now
      // decides the filter below.
      e.project_id.reset();
      e.project_via.reset();
    }
  }
  // An event with no project has an empty optional, which equals no id, so it is dropped together
  // with those of other projects.
  std::vector<calendar::CalendarEvent> kept;
  for (calendar::CalendarEvent& e : events)
    if (e.project_id == project_id) kept.push_back(std::move(e));
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::tie(a.start_ms, a.end_ms) < std::tie(b.start_ms, b.end_ms);
  });
  return kept;
}

std::vector<std::string> upcoming_lines(const std::vector<calendar::CalendarEvent>& events, std::string_view fallback,
                                        const core::TimeZone& zone) {
  std::vector<std::string> out;
  for (const calendar::CalendarEvent& e : events) {
    // An all-day event shows only its date, since a clock time would mean nothing for it.
    const std::string when = lines::local_time_text(e.start_ms, e.all_day ? "%Y-%m-%d" : "%Y-%m-%d %H:%M", zone);
    // The view points into the event or into the fallback, and both outlive the formatting below.
    std::string_view title = text::trim(e.title);
    if (title.empty()) title = fallback;
    out.push_back(fmt::format("{} \u2014 {}", title, when));
  }
  return out;
}

// Meetings that started in the same millisecond keep the order they came in.
void sort_newest_first(std::vector<store::MeetingDetail>& meetings) {
  std::stable_sort(meetings.begin(), meetings.end(), [](const auto& a, const auto& b) {
    return a.meeting.started_at > b.meeting.started_at;
  });
}

// Without a profile there is no name, and name_own_lines then leaves the speakers as they are.
std::optional<std::string> profile_display_name(const account::Runtime& rt) {
  auto profile = account::profiles::current_profile(rt);
  if (!profile) return std::nullopt;
  return profile->name;
}

// Puts the user's name in place of the speaker "You" in the given lines, and changes nothing when
// the name fails a check. " Ana " is trimmed and used; "42 Team" is refused because it starts with
// a digit, and "Ana:" because of the colon.
void name_own_lines(std::vector<store::Segment>& lines, const std::optional<std::string>& name) {
  if (!name) return;
  const std::string_view n = text::trim(*name);
  if (n.empty()) return;
  // Decoded so that the limit counts characters and not bytes; a name in a non-Latin script would
  // otherwise reach it sooner. The call to front() below relies on the empty check above.
  const std::u32string chars = text::to_u32(n);
  if (chars.size() > kOwnNameChars || !text::is_alphabetic(chars.front())) return;
  if (!std::all_of(chars.begin(), chars.end(), own_name_char)) return;
  for (store::Segment& s : lines)
    if (s.speaker == "You") s.speaker = std::string(n);
}

// Reduces a title to its lowercase words of letters, joined by single spaces; anything else only
// separates words. "Weekly Sync #12 (Q3)" becomes "weekly sync q", so numbered repeats of a
// meeting compare equal. A title without letters gives empty text, which callers must not treat as
// a match.
std::string normalize_title(std::string_view title) {
  const std::string lower = lower_unicode(title);
  std::string out;
  std::string word;
  // Does nothing without a pending word, so a run of digits, signs and spaces adds one space at
  // most.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (std::size_t at = 0; at < lower.size();) {
    // Steps by whole characters, so a letter of several bytes is tested once and copied complete.
    const text::Utf8Char c = text::decode_at(lower, at);
    if (text::is_alphabetic(c.cp)) word.append(lower, at, c.len);
    else flush();
    at += c.len;
  }
  // A title that ends in a letter still has its last word pending here.
  flush();
  return out;
}

// The id with the highest count, if it reaches the threshold and no other id has the same count.
// Counts of 3 and 2 give the first; 3 and 3 give nothing, since a guess between equals would be
// arbitrary.
std::optional<std::string> unique_best(const std::unordered_map<std::string, std::uint32_t>& counts,
                                       std::uint32_t threshold) {
  std::optional<std::string> best;
  std::uint32_t top = 0;
  bool shared = false;
  for (const auto& [id, n] : counts) {
    // A new highest count clears the shared mark, so the map's unspecified order does not matter:
    // 2, 2, 3 ends with the 3 as sole best, just as 3, 2, 2 does.
    if (!best || n > top) {
      best = id;
      top = n;
      shared = false;
    } else if (n == top) {
      shared = true;
    }
  }
  if (!best || top < threshold || shared) return std::nullopt;
  return best;
}

// The payload is the project's id, or null when the caller names no single project.
void emit_project_changed(vorbellix::platform::Shell& app, const std::optional<std::string>& id) {
  app.emit("project://changed", id ? OrderedJson(*id) : OrderedJson(nullptr));
}

// Call it after the write and with the database held, as it reads the project's present state. A
// failed read is only logged, because the row itself has already been changed.
void queue_project_change(store::MeetingDb& db, std::string_view project_id) {
  if (!db.sync) return;
  auto change = sync::bootstrap::project_change(db, project_id);
  if (!change) {
    core::log::warn(store::kLogTarget, "sync: could not read a changed meeting: {}", change.error().message());
    return;
  }
  sync::capture::queue_change(*db.sync, std::move(*change));
}

// ---- commands -----------------------------------------------------------------------------------

PageAnswer list_projects_command(MeetingState& meetings, const Json& a) {
  // A missing includeArchived counts as false, so only open projects are listed.
  const auto include = VX_TRY(args::optional<bool>("list_projects", a, "includeArchived", core::json::read_bool));
  store::Result<std::vector<ProjectSummary>> list;
  {
    // The guard lives just for the query; errors and JSON are handled after the database is free
    // again.
    auto guard = VX_TRY(store::db(meetings.db));
    list = query_projects(project_db(guard), include.value_or(false));
  }
  if (!list) return std::unexpected(list.error().message());
  OrderedJson out = OrderedJson::array();
  for (const ProjectSummary& s : *list) out.push_back(project_summary_json(s));
  return project_answer(out);
}

PageAnswer create_project_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "create_project";
  const auto given = VX_TRY(args::required_string(name, a, "name"));
  const auto description = VX_TRY(args::optional_string(name, a, "description"));
  // Trimmed before the empty check, so a name of nothing but spaces is refused, and before the
  // database is taken.
  const std::string title = trimmed(given);
  const std::string about = trimmed(description.value_or(""));
  if (title.empty()) return std::unexpected(std::string("a project needs a name"));
  const std::string id = core::ids::v4();
  store::Result<store::Project> made = std::unexpected(MeetingStoreError{});
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& db = project_db(guard);
    // One reading of the clock serves both times, so a new project starts with created_at equal to
    // updated_at.
    const std::int64_t now = meetings.clock->now_ms();
    VX_TRY_AS(db::execute(db.conn,
                          "INSERT INTO projects (id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                          {id, title, about, now, now}),
              store::database_failure);
    queue_project_change(db, id);
    // Read back under the same guard, so the page gets the row as stored, including the columns
    // that the INSERT does not name.
    made = store::read_project(db, id);
  }
  if (!made) return std::unexpected(made.error().message());
  emit_project_changed(app, id);
  return project_answer(project_json(*made));
}

// One UPDATE of a project's own row under the database lock: a project that is not there is the
// store's sentence; a change is queued for sync, then announced.
static PageAnswer change_project_row(vorbellix::platform::Shell& app, MeetingState& meetings, const std::string& id,
                                     std::string_view sql, db::Args args) {
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& db = project_db(guard);
    auto changed = VX_TRY_AS(db::execute(db.conn, sql, args), store::database_failure);
    // SQLite counts the rows that the WHERE matched, even if the new values equal the old ones, so
    // 0 means that there is no such project.
    if (changed == 0) return std::unexpected(project_missing(id).message());
    queue_project_change(db, id);
  }
  // Sent after the guard's scope has ended, so a listener that asks for the project again does not
  // wait on a lock held here.
  emit_project_changed(app, id);
  return null_answer();
}

PageAnswer update_project_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "update_project";
  const auto id = VX_TRY(args::required_string(name, a, "id"));
  const auto given = VX_TRY(args::required_string(name, a, "name"));
  // Required here, though optional when creating: the UPDATE replaces both fields, so a page that
  // changes only the name must send the present description as well.
  const auto description = VX_TRY(args::required_string(name, a, "description"));
  const std::string title = trimmed(given);
  if (title.empty()) return std::unexpected(std::string("a project needs a name"));
  // In these statements ?1 is the project id, matching the first argument. The temporary strings
  // in the list live until the call returns, which covers the UPDATE inside it.
  return change_project_row(app, meetings, id, "UPDATE projects SET name = ?2, description = ?3, updated_at = ?4 WHERE id = ?1",
                            {id, title, trimmed(description), meetings.clock->now_ms()});
}

PageAnswer set_project_archived_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "set_project_archived";
  const auto id = VX_TRY(args::required_string(name, a, "id"));
  const auto archived = VX_TRY(args::required_bool(name, a, "archived"));
  // COALESCE keeps the first archive time when a project is archived twice: archived at 100 and
  // again at 200, it keeps archived_at 100 while updated_at becomes 200. Taking it out of the
  // archive sets archived_at to null.
  return change_project_row(app, meetings, id,
                            "UPDATE projects SET archived_at = CASE WHEN ?2 THEN COALESCE(archived_at, ?3) ELSE NULL END, "
                            "updated_at = ?3 WHERE id = ?1",
                            {id, std::int64_t(archived ? 1 : 0), meetings.clock->now_ms()});
}

PageAnswer delete_project_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(args::required_string("delete_project", a, "id"));
  std::vector<std::string> filed;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& db = project_db(guard);
    // Read before the DELETE, because the query finds these meetings by the project id that is
    // about to go.
    auto listed = VX_TRY_AS(meetings_of_project(db, id), core::message_of);
    filed = std::move(listed);
    std::vector<std::string> to_sync;
    if (db.sync) {
      auto again = VX_TRY_AS(meetings_of_project(db, id), core::message_of);
      to_sync = std::move(again);
    }
    // Leaving the scope without a commit undoes the DELETE, so an early return from the lines
    // below leaves the project as it was.
    auto tx = VX_TRY_AS(db::Transaction::begin(db.conn), store::database_failure);
    auto removed = VX_TRY_AS(db::execute(db.conn, "DELETE FROM projects WHERE id = ?1", {id}), store::database_failure);
    if (removed == 0) return std::unexpected(project_missing(id).message());  // the transaction rolls back
    VX_TRY_AS(tx.commit(), store::database_failure);
    // Queued only after the commit, so sync reads the state without the project and hears nothing
    // of a delete that was rolled back.
    if (db.sync) {
      queue_project_change(db, id);
      for (const std::string& m : to_sync) store::queue_meeting_change(db, m);
    }
  }
  // Runs without the guard: emit_meeting is given the meeting state, not the database held above.
  // The pages hear of each meeting that was filed under the project, then of the project itself.
  for (const std::string& m : filed) session::emit_meeting(app, meetings, m);
  emit_project_changed(app, id);
  return null_answer();
}

PageAnswer get_project_command(MeetingState& meetings, const Json& a, std::vector<calendar::CalendarEvent> upcoming) {
  const auto id = VX_TRY(args::required_string("get_project", a, "id"));
  OrderedJson out = OrderedJson::object();
  std::string upcoming_json;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& db = project_db(guard);
    auto summary = VX_TRY_AS(read_project_summary(db, id), core::message_of);
    auto events = VX_TRY_AS(events_of_project(db, id), core::message_of);
    auto todos = VX_TRY_AS(todos_of_project(db, id, true), core::message_of);
    upcoming_json = calendar::write_calendar_events_json(upcoming_for_project(std::move(upcoming), db, id));
    out["project"] = project_summary_json(summary);
    OrderedJson ev = OrderedJson::array();
    for (const ProjectEvent& e : events) ev.push_back(project_event_json(e));
    out["events"] = std::move(ev);
    OrderedJson td = OrderedJson::array();
    for (const ProjectTodo& t : todos) td.push_back(project_todo_json(t));
    out["todos"] = std::move(td);
  }
  // The upcoming events are written by the calendar's own writer, in its member order.
  std::string text = core::json::compact(out);
  text.pop_back();
  text += ",\"upcoming\":" + upcoming_json + "}";
  return vorbellix::platform::JsonText{std::move(text)};
}

PageAnswer set_meeting_project_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "set_meeting_project";
  const auto meeting_id = VX_TRY(args::required_string(name, a, "meetingId"));
  const auto project_id = VX_TRY(args::optional_string(name, a, "projectId"));
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& db = project_db(guard);
    // Checked first, so an unknown project gives the store's own sentence instead of a failed
    // UPDATE. Without a projectId the check is skipped and the meeting is taken out of its
    // project.
    if (project_id) {
      VX_TRY_AS(store::read_project(db, *project_id), core::message_of);
    }
    const db::Arg project_arg = project_id ? db::Arg(*project_id) : db::Arg(nullptr);
    const db::Arg update_args[] = {db::Arg(meeting_id), project_arg};
    auto changed = VX_TRY_AS(db::execute(db.conn, "UPDATE meetings SET project_id = ?2 WHERE id = ?1", update_args), store::database_failure);
    if (changed == 0) return std::unexpected(meeting_missing(meeting_id).message());
    // The link is a column of the meeting's row, so the meeting is queued and not the project.
    queue_meeting_if_synced(db, meeting_id);
  }
  session::emit_meeting(app, meetings, meeting_id);
  // Null, because up to two projects are affected, the one the meeting left and the one it joined,
  // and the former is not looked up.
  emit_project_changed(app, std::nullopt);
  return null_answer();
}

namespace {

// Tells a missing kind from a bad one: the first gets the missing-key text, while a value that is
// not text, such as null or a number, gets the same message as an unknown word.
std::expected<ProjectEventKind, std::string> kind_argument(std::string_view command, const Json& a) {
  const Json* v = args::member(a, "kind");
  if (!v) return std::unexpected(args::invalid_args_text(command, "kind", args::missing_key_text(command, "kind")));
  std::optional<ProjectEventKind> kind;
  if (v->is_string()) kind = parse_event_kind(v->get<std::string>());
  if (!kind)
    return std::unexpected(args::invalid_args_text(command, "kind", "expected \"occurrence\" or \"series\""));
  return *kind;
}

}  // namespace

PageAnswer assign_project_event_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "assign_project_event";
  const auto project_id = VX_TRY(args::required_string(name, a, "projectId"));
  const auto kind = VX_TRY(kind_argument(name, a));
  const auto key = VX_TRY(args::required_string(name, a, "key"));
  const auto title = VX_TRY(args::required_string(name, a, "title"));
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& db = project_db(guard);
    // Makes an unknown project fail with the store's sentence before a tie is written.
    VX_TRY_AS(store::read_project(db, project_id), core::message_of);
    // OR REPLACE makes a new tie take the place of a stored one with the same unique key, so
    // assigning again refreshes the title instead of failing.
    VX_TRY_AS(db::execute(db.conn, "INSERT OR REPLACE INTO project_events (project_id, kind, key, title) VALUES (?1, ?2, ?3, ?4)",
                          {project_id, event_kind_text(kind), key, trimmed(title)}),
              store::database_failure);
  }
  emit_project_changed(app, std::nullopt);
  return null_answer();
}

PageAnswer unassign_project_event_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "unassign_project_event";
  const auto kind = VX_TRY(kind_argument(name, a));
  const auto key = VX_TRY(args::required_string(name, a, "key"));
  std::optional<std::string> owner;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& db = project_db(guard);
    // The project is looked up before the DELETE, since afterwards nothing would tell whose tie it
    // was.
    owner = VX_TRY_AS(db::query_one(db.conn, "SELECT project_id FROM project_events WHERE kind = ?1 AND key = ?2",
                                    {event_kind_text(kind), key}, [](const db::Row& r) { return r.get<std::string>(0); }),
                      store::database_failure);
    VX_TRY_AS(db::execute(db.conn, "DELETE FROM project_events WHERE kind = ?1 AND key = ?2", {event_kind_text(kind), key}), store::database_failure);
  }
  // With no such tie the DELETE removes nothing and no event is sent, but the command still
  // succeeds.
  if (owner) emit_project_changed(app, owner);
  return null_answer();
}

namespace {

// Used for the asked attendees and the stored ones alike; both sides must go through it or the set
// lookup would miss names that differ in case or outer spaces.
std::string normal_attendee(std::string_view s) { return lower_unicode(text::trim(s)); }

// Per open project: how many of its meetings and calendar ties carry the wanted title, and which of
// the asked attendees its meetings had.
struct ProjectTally {
  // Counts occurrences, so filed meetings and tied events with the wanted title add up for one
  // project.
  std::unordered_map<std::string, std::uint32_t> title_counts;
  // Sets and not counters, so a person who was in five meetings of the project still counts once.
  std::unordered_map<std::string, std::unordered_set<std::string>> seen;
};

std::expected<void, std::string> tally_filed_meetings(store::MeetingDb& db, const std::string& wanted,
                                                      const std::unordered_set<std::string>& asked, ProjectTally& tally) {
  VX_TRY_AS(db::query_all(
      db.conn,
      "SELECT m.project_id, m.title, m.attendees FROM meetings m JOIN projects p ON p.id = m.project_id "
      "WHERE p.archived_at IS NULL",
      {}, [&](const db::Row& row) -> db::Status {
        const std::string project = VX_TRY(row.get<std::string>(0));
        const std::string meeting_title = VX_TRY(row.get<std::string>(1));
        const std::string column = VX_TRY(row.get<std::string>(2));
        // Without the empty check, a title that has no letters would match every other title
        // without letters.
        if (!wanted.empty() && normalize_title(meeting_title) == wanted) ++tally.title_counts[project];
        // Creates the entry even when nobody matches; its count of 0 stays below the threshold
        // used for attendees.
        auto& set = tally.seen[project];
        if (asked.empty()) return {};
        // Parsing is told not to throw: malformed text gives a discarded value, which is no array,
        // so the meeting is passed over and the tally goes on.
        const Json parsed = Json::parse(column, nullptr, false);
        if (!parsed.is_array()) return {};
        // The list counts as a whole or not at all: one item that is not text drops this meeting's
        // attendees before any of them is added.
        for (const Json& item : parsed) {
          if (!item.is_string()) return {};
        }
        for (const Json& item : parsed) {
          std::string n = normal_attendee(item.get<std::string>());
          if (!n.empty() && asked.contains(n)) set.insert(std::move(n));
        }
        return {};
      }),
            store::database_failure);
  return {};
}

// Does not check for an empty title itself, so the caller must skip it when the wanted title has
// no letters.
std::expected<void, std::string> tally_tied_events(store::MeetingDb& db, const std::string& wanted, ProjectTally& tally) {
  VX_TRY_AS(db::query_all(db.conn,
                          "SELECT e.project_id, e.title FROM project_events e JOIN projects p ON p.id = e.project_id "
                          "WHERE p.archived_at IS NULL",
                          {}, [&](const db::Row& row) -> db::Status {
                            const std::string project = VX_TRY(row.get<std::string>(0));
                            if (normalize_title(VX_TRY(row.get<std::string>(1))) == wanted) ++tally.title_counts[project];
                            return {};
                          }),
            store::database_failure);
  return {};
}

}  // namespace

PageAnswer suggest_project_command(MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "suggest_project";
  const auto title = VX_TRY(args::required_string(name, a, "title"));
  const auto attendees = VX_TRY(args::required<std::vector<std::string>>(
      name, a, "attendees", [](const Json& v) { return core::json::read_vec<std::string>(v, core::json::read_string); }));
  const std::string wanted = normalize_title(title);
  std::unordered_set<std::string> asked;
  // Blank names are left out and the set merges repeats, so "Ana" and " ana" count as one person.
  for (const std::string& s : attendees)
    if (!text::trim(s).empty()) asked.insert(normal_attendee(s));

  ProjectTally tally;
  // Held to the end of the command, because the chosen project is read after the tallies and must
  // still match them.
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& db = project_db(guard);
  VX_TRY(tally_filed_meetings(db, wanted, asked, tally));
  if (!wanted.empty()) VX_TRY(tally_tied_events(db, wanted, tally));
  std::unordered_map<std::string, std::uint32_t> attendee_counts;
  for (const auto& [project, set] : tally.seen) attendee_counts[project] = static_cast<std::uint32_t>(set.size());
  std::string_view reason = "title";
  // One matching title is enough, provided that no other project has as many. If A has two matches
  // and B one, A is chosen with the reason "title".
  auto chosen = unique_best(tally.title_counts, 1);
  if (!chosen) {
    reason = "attendees";
    // Tried when titles give no match or a draw. Two different asked people must have been in the
    // project's meetings, as one shared person says little: with A and B level on titles, A with
    // two people and B with one gives A.
    chosen = unique_best(attendee_counts, 2);
  }
  // No clear winner is a normal result, answered with null and not with an error.
  if (!chosen) return null_answer();
  auto project = VX_TRY_AS(store::read_project(db, *chosen), core::message_of);
  OrderedJson out = OrderedJson::object();
  out["project"] = project_json(project);
  out["reason"] = reason;
  return project_answer(out);
}

}  // namespace vorbellix::meeting::commands
