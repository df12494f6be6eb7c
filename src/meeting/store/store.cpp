/*
 * Creates and upgrades the meetings database, converts its meeting rows and removes meetings past
 * their retention. The order of steps in open() matters because the sync id queries and the
 * indexes name columns that the late-column step adds. The purge takes the database through db(),
 * which may trigger that same opening, and handles the expired ids one at a time: rows first, then
 * the sync queue, then the folder. Opening stops at its first error and returns it, whereas a
 * failed deletion in the purge is logged and the next meeting follows.
 */
#include "meeting/store/store.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/schema.hpp"
#include "db/transaction.hpp"
#include "history/db.hpp"
#include "meeting/store/session_db.hpp"
#include "meeting/store/summary_text.hpp"
#include "text/white_space.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::meeting::store {

namespace {

struct StatusName {
  MeetingStatus status;
  std::string_view text;
};
// Read in both directions, by status_text and parse_status, so a status added to the enum needs a
// row here; without one it would be written as "ready" and its own text would read back as Ready.
constexpr std::array<StatusName, 5> kStatusNames = {{
    {MeetingStatus::Recording, "recording"},
    {MeetingStatus::Transcribing, "transcribing"},
    {MeetingStatus::Summarizing, "summarizing"},
    {MeetingStatus::Ready, "ready"},
    {MeetingStatus::Failed, "failed"},
}};

template <class T>
db::Status take(const db::Row& row, int index, T& out) {
  auto v = VX_TRY(row.get<T>(index));
  out = std::move(v);
  return {};
}

// One JSON array of strings, with nothing but white space around it.
std::optional<std::vector<std::string>> json_from_str_texts(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    // One element that isn't a string rejects the whole array: ["Ann", 3] gives nothing rather
    // than just Ann, and meeting_from_row turns that into an empty attendee list.
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string_view table_name(StoreTable table) {
  switch (table) {
    case StoreTable::Meetings: return "meetings";
    case StoreTable::Segments: return "segments";
    case StoreTable::Todos: return "todos";
    case StoreTable::Chat: return "chat";
  }
  return "meetings";
}

MeetingStoreError sync_id_error(const vorbellix_sync::SyncError& e) { return {MeetingStoreError::Kind::SyncId, e.message()}; }

// The LEFT JOIN keeps an action item whose meeting row is missing; its started_at then reads as
// null and give_sync_ids falls back to the clock.
constexpr std::string_view kTodosWithoutSyncId =
    "SELECT t.id, m.started_at FROM todos t LEFT JOIN meetings m ON m.id = t.meeting_id WHERE t.sync_id IS NULL";
constexpr std::string_view kChatWithoutSyncId = "SELECT id, created_at FROM chat WHERE sync_id IS NULL";
constexpr std::string_view kSetTodoSyncId = "UPDATE todos SET sync_id = ?2 WHERE id = ?1";
constexpr std::string_view kSetChatSyncId = "UPDATE chat SET sync_id = ?2 WHERE id = ?1";

// Opens no transaction of its own; backfill_sync_ids wraps both calls in one, so an error on any
// row returns before the commit.
Result<void> give_sync_ids(MeetingDb& db, std::string_view update, const std::vector<BackfillRow>& rows,
                          const core::Clock& clock) {
  for (const auto& [id, time] : rows) {
    // Negative times are raised to 0 before the cast to unsigned, where -1 would otherwise become
    // 18446744073709551615.
    const std::int64_t at = std::max<std::int64_t>(time.value_or(clock.now_ms()), 0);
    auto sync_id = VX_TRY_AS(vorbellix_sync::new_sync_id(static_cast<std::uint64_t>(at)), sync_id_error);
    VX_TRY_AS(db::execute(db.conn, update, {id, sync_id}), MeetingStoreError::database);
  }
  return {};
}

}  // namespace

// CREATE TABLE IF NOT EXISTS leaves an existing table as it stands, so a column added to these
// definitions doesn't reach a database file made earlier; such a column goes into LATE_COLUMNS
// instead. The ON DELETE CASCADE clauses are what lets delete_meeting_rows name only the meetings
// row and still clear its lines, action items and chat.
const db::FixedSql SCHEMA = R"sql(PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  status TEXT NOT NULL,
  detail TEXT,
  platform TEXT,
  calendar_event_id TEXT,
  attendees TEXT NOT NULL DEFAULT '[]',
  notes TEXT NOT NULL DEFAULT '',
  summary TEXT,
  summary_stale INTEGER NOT NULL DEFAULT 0,
  import_source TEXT,
  has_system_audio INTEGER NOT NULL DEFAULT 0,
  audio_base_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS meetings_started ON meetings(started_at);
CREATE TABLE IF NOT EXISTS segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  speaker TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  original_text TEXT
);
CREATE INDEX IF NOT EXISTS segments_meeting ON segments(meeting_id, start_ms);
CREATE TABLE IF NOT EXISTS todos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  owner TEXT,
  done INTEGER NOT NULL DEFAULT 0,
  sort INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chat (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT REFERENCES meetings(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS meeting_fts USING fts5(
  meeting_id UNINDEXED,
  title,
  notes,
  summary,
  transcript,
  tokenize = 'trigram'
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  archived_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS project_events (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (kind, key)
);
)sql";

const db::FixedSql INDEXES = R"sql(CREATE INDEX IF NOT EXISTS meetings_project ON meetings(project_id);
CREATE INDEX IF NOT EXISTS project_events_project ON project_events(project_id);
CREATE UNIQUE INDEX IF NOT EXISTS todos_sync_id ON todos(sync_id);
CREATE UNIQUE INDEX IF NOT EXISTS chat_sync_id ON chat(sync_id);
)sql";

// SQLite can add a column to a table that already has rows only if those rows can take its
// default, so each declaration here allows null. Deleting a project clears project_id on its
// meetings but deletes its chat rows.
const std::array<LateColumn, 7> LATE_COLUMNS = {{
    {StoreTable::Meetings, "project_id", "TEXT REFERENCES projects(id) ON DELETE SET NULL"},
    {StoreTable::Chat, "project_id", "TEXT REFERENCES projects(id) ON DELETE CASCADE"},
    {StoreTable::Meetings, "summary_template", "TEXT"},
    {StoreTable::Todos, "sync_id", "TEXT"},
    {StoreTable::Chat, "sync_id", "TEXT"},
    {StoreTable::Todos, "reminder_external_id", "TEXT"},
    {StoreTable::Segments, "language", "TEXT"},
}};

std::string_view status_text(MeetingStatus status) {
  for (const auto& n : kStatusNames)
    if (n.status == status) return n.text;
  return "ready";
}

MeetingStatus parse_status(std::string_view text) {
  for (const auto& n : kStatusNames)
    if (n.text == text) return n.status;
  return MeetingStatus::Ready;
}

// The indexes follow kMeetingColumns, so a column inserted there shifts the numbers after it. Once
// one read fails, ok holds that error and the remaining reads are skipped; VX_TRY(ok) then returns
// it before status and attendees are converted from their text.
db::Result<Meeting> meeting_from_row(const db::Row& row) {
  Meeting m;
  std::string status;
  db::Status ok = take(row, 0, m.id);
  if (ok) ok = take(row, 1, m.title);
  if (ok) ok = take(row, 2, m.started_at);
  if (ok) ok = take(row, 3, m.ended_at);
  if (ok) ok = take(row, 4, status);
  if (ok) ok = take(row, 5, m.detail);
  if (ok) ok = take(row, 6, m.platform);
  if (ok) ok = take(row, 7, m.calendar_event_id);
  std::string attendees;
  if (ok) ok = take(row, 8, attendees);
  if (ok) ok = take(row, 9, m.notes);
  if (ok) ok = take(row, 10, m.summary);
  if (ok) ok = take(row, 11, m.summary_stale);
  if (ok) ok = take(row, 12, m.import_source);
  if (ok) ok = take(row, 13, m.has_system_audio);
  if (ok) ok = take(row, 14, m.audio_base_ms);
  if (ok) ok = take(row, 15, m.project_id);
  if (ok) ok = take(row, 16, m.summary_template);
  VX_TRY(ok);
  m.status = parse_status(status);
  m.attendees = json_from_str_texts(attendees).value_or(std::vector<std::string>{});
  return m;
}

std::string MeetingStoreError::message() const {
  switch (kind) {
    case Kind::Database: return "meetings database: " + detail;
    case Kind::Folder: return "meetings folder: " + detail;
    case Kind::MeetingNotFound: return "meeting " + detail + " does not exist";
    case Kind::ProjectNotFound: return "project " + detail + " does not exist";
    case Kind::SyncId: return "could not make a sync id: " + detail;
    case Kind::Search: return detail;
  }
  return detail;
}

std::filesystem::path db_path() { return core::paths::profile_data_dir() / kFileName; }

Result<MeetingDb> open(const std::filesystem::path& path, const core::Clock& clock) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The error code is tested, not the return value: create_directories returns false without an
  // error when the folder already exists. A path that is a bare file name skips the call and
  // leaves ec clear.
  if (ec) return std::unexpected(MeetingStoreError{MeetingStoreError::Kind::Folder, core::fs::io_text(ec)});
  db::OpenOptions options;
  options.foreign_keys = true;
  auto conn = VX_TRY_AS(db::Connection::open(path, options), MeetingStoreError::database);
  MeetingDb db{nullptr, std::move(conn)};
  VX_TRY_AS(db.conn.exec(SCHEMA), MeetingStoreError::database);
  for (const LateColumn& c : LATE_COLUMNS) VX_TRY(add_column_if_missing(db, c.table, c.column, c.declaration));
  VX_TRY(backfill_sync_ids(db, clock));
  VX_TRY_AS(db.conn.exec(INDEXES), MeetingStoreError::database);
  VX_TRY(clean_old_rows(db));
  return db;
}

Result<void> add_column_if_missing(MeetingDb& db, StoreTable table, FixedText column, FixedText declaration) {
  VX_TRY_AS(db::ensure_column(db.conn, table_name(table), column.text(), declaration.text()), MeetingStoreError::database);
  return {};
}

Result<std::vector<BackfillRow>> backfill_rows(MeetingDb& db, BackfillQuery query) {
  std::vector<BackfillRow> rows;
  const std::string_view sql = query == BackfillQuery::Todos ? kTodosWithoutSyncId : kChatWithoutSyncId;
  // The rows are gathered here and updated later, so no UPDATE of sync_id runs while a query
  // filtering on sync_id is still stepping.
  VX_TRY_AS(db::query_all(db.conn, sql, {}, [&](const db::Row& row) -> db::Status {
              auto id = VX_TRY(row.get<std::int64_t>(0));
              auto time = VX_TRY(row.get<std::optional<std::int64_t>>(1));
              rows.emplace_back(id, time);
              return {};
            }), MeetingStoreError::database);
  return rows;
}

Result<void> backfill_sync_ids(MeetingDb& db, const core::Clock& clock) {
  const auto todos = VX_TRY(backfill_rows(db, BackfillQuery::Todos));
  const auto chat = VX_TRY(backfill_rows(db, BackfillQuery::Chat));
  if (todos.empty() && chat.empty()) return {};
  auto tx = VX_TRY_AS(db::Transaction::begin(db.conn, db::Transaction::Mode::Deferred), MeetingStoreError::database);
  VX_TRY(give_sync_ids(db, kSetTodoSyncId, todos, clock));
  VX_TRY(give_sync_ids(db, kSetChatSyncId, chat, clock));
  VX_TRY_AS(tx.commit(), MeetingStoreError::database);
  return {};
}

std::optional<std::int64_t> todo_row_is_empty(const db::Row& row) {
  auto id = row.get<std::int64_t>(0);
  auto title = row.get<std::string>(1);
  // An unreadable row and one with a proper title both give none, so clean_old_rows never deletes
  // an action item it could not read.
  if (!id || !title || store::text_has_alnum(*title)) return std::nullopt;
  return *id;
}

// Begins no transaction, so when open() calls it each delete or update commits by itself and an
// error part-way keeps the repairs already made; the next open looks for what is left. Both passes
// collect their matches before writing, so a table isn't changed while it is being read.
Result<void> clean_old_rows(MeetingDb& db) {
  std::vector<std::int64_t> empty_todos;
  VX_TRY_AS(db::query_all(db.conn, "SELECT id, title FROM todos", {}, [&](const db::Row& row) {
              if (auto id = todo_row_is_empty(row)) empty_todos.push_back(*id);
            }), MeetingStoreError::database);
  for (const std::int64_t id : empty_todos)
    VX_TRY_AS(db::execute(db.conn, "DELETE FROM todos WHERE id = ?1", {id}), MeetingStoreError::database);
  std::vector<std::pair<std::string, std::string>> fenced;
  VX_TRY_AS(db::query_all(db.conn, "SELECT id, summary FROM meetings WHERE summary LIKE '%```%'", {},
                          [&](const db::Row& row) {
                            auto id = row.get<std::string>(0);
                            auto summary = row.get<std::string>(1);
                            if (id && summary) fenced.emplace_back(std::move(*id), std::move(*summary));
                          }), MeetingStoreError::database);
  for (const auto& [id, summary] : fenced) {
    // A summary made up of nothing but fence lines ends as an empty text, not as null.
    const std::string cleaned(text::trim(store::strip_fence_lines(summary)));
    VX_TRY_AS(db::execute(db.conn, "UPDATE meetings SET summary = ?2 WHERE id = ?1", {id, cleaned}),
              MeetingStoreError::database);
  }
  return {};
}

namespace {

db::Status delete_meeting_rows(db::Connection& conn, const std::string& id) {
  // The search table is a virtual table and can't carry a foreign key, so its row needs its own
  // DELETE; sharing the transaction keeps search and meetings in step.
  auto tx = VX_TRY(db::Transaction::begin(conn));
  VX_TRY(db::execute(conn, "DELETE FROM meeting_fts WHERE meeting_id = ?1", {id}));
  // The meeting's lines, action items and chat go with it through their cascading foreign keys.
  VX_TRY(db::execute(conn, "DELETE FROM meetings WHERE id = ?1", {id}));
  return tx.commit();
}

}  // namespace

void purge_expired_meetings(MeetingDbCell& meetings_db, const settings::Settings& settings,
                            const core::Clock& clock) {
  const auto days = settings.notetaker.retention_days;
  if (!days) return;
  // The guard lives to the end of the function, so the database stays locked through the whole
  // loop, including the removal of folders.
  auto guard = store::db(meetings_db);
  if (!guard) return;
  MeetingDb& mdb = guard->get().value();
  auto ids = history::db::expired_meeting_ids(mdb.conn, *days, clock);
  if (!ids) return;
  for (const std::string& id : *ids) {
    // A meeting's audio is removed only once its rows are gone for good: a failed delete keeps both.
    if (auto ok = delete_meeting_rows(mdb.conn, id); !ok) {
      core::log::warn(kLogTarget, "meeting {}: could not delete an expired meeting: {}", id,
                      database_failure(ok.error()));
      continue;
    }
    // Queued after the commit, when the meeting is already gone and its change is therefore a
    // deletion.
    queue_meeting_change(mdb, id);
    const auto dir = store::meeting_dir(id);
    // An id that isn't a UUID has no folder path, so its rows go but no files are touched.
    if (!dir) continue;
    std::error_code ec;
    // This form reports file system failures in ec instead of throwing, and a folder that doesn't
    // exist is not an error.
    std::filesystem::remove_all(*dir, ec);
    if (ec)
      core::log::warn(kLogTarget, "meeting {}: could not remove the folder of an expired meeting: {}", id,
                      MeetingStoreError{MeetingStoreError::Kind::Folder, core::fs::io_text(ec)}.message());
  }
}

}  // namespace vorbellix::meeting::store
