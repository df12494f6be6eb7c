/*
 * Opens the meetings file in different starting states and checks what the store makes of it. A
 * fresh file must get the full schema and stay unchanged on a second open, and a file with older
 * tables must gain the newer columns, ids and repaired texts without losing real data. Another
 * test deletes a project and then a meeting to see which dependent rows go with them. The last two
 * work through a database cell: a failed open is reported as text and can be retried on the same
 * cell, while an exception thrown with the guard held leaves the cell refusing later calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.hpp"
#include "db/query.hpp"
#include "db/schema.hpp"
#include "fakes/temp_home.hpp"
#include "meeting/fixture.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::meeting::testing {
namespace {

// The schema and every row of every table, as text: what the sqlite3 shell's .schema and .dump show.
std::vector<std::string> file_snapshot(db::Connection& conn) {
  std::vector<std::string> out;
  std::vector<std::string> tables;
  EXPECT_TRUE(db::query_all(conn, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name", {},
                            [&](const db::Row& r) {
                              const std::string type = *r.get<std::string>(0), name = *r.get<std::string>(1);
                              out.push_back(type + " " + name + ": " + *r.get<std::string>(2));
                              // Skips SQLite's own tables and those that carry the prefix
                              // meeting_fts_, but the trailing underscore keeps meeting_fts itself
                              // in. The skipped tables still have their schema line in the
                              // snapshot, because it was added above.
                              if (type == "table" && !name.starts_with("sqlite_") && !name.starts_with("meeting_fts_"))
                                tables.push_back(name);
                            }));
  for (const std::string& t : tables) {
    // Without an order SQLite may return rows in any sequence, and two snapshots of the same data
    // could differ. Sorting by rowid needs tables that have one, so a WITHOUT ROWID table would
    // fail here.
    auto stmt = conn.prepare("SELECT * FROM " + t + " ORDER BY rowid");
    EXPECT_TRUE(stmt) << t;
    if (!stmt) continue;
    while (*stmt->step()) {
      std::string row = t + ":";
      for (int i = 0; i < stmt->row().column_count(); ++i) {
        // The column types are not known here, so each value is tried as text and as an integer,
        // text first. NULL is written as a word, and a value that neither read accepts becomes
        // "?".
        auto v = stmt->get<std::optional<std::string>>(i);
        auto n = stmt->get<std::optional<std::int64_t>>(i);
        row += " " + (v ? v->value_or("NULL") : n ? std::to_string(n->value_or(0)) : "?");
      }
      out.push_back(row);
    }
  }
  return out;
}

std::vector<std::string> columns_of(db::Connection& conn, std::string_view table) {
  std::vector<std::string> names;
  const auto columns = db::table_columns(conn, table);
  for (const auto& c : *columns) names.push_back(c.name);
  return names;
}

// The 48-bit time field of a version 7 id.
std::int64_t uuid_time_ms(const std::string& id) {
  // Takes characters 0 to 7 and 9 to 12, skipping the dash at 8. That is 12 hex digits, or 48
  // bits, so the number fits a signed 64-bit value: an id starting 0195a1b2-0000 gives
  // 0x0195a1b20000.
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  return std::stoll(hex, nullptr, 16);
}

class StoreOpen : public ::testing::Test {
 protected:
  // Builds the path without creating anything, so a test that writes the file by itself has to
  // make the folder first.
  std::filesystem::path file() const { return home_.app_dir() / "meetings.sqlite"; }
  vorbellix::testing::TempHome home_;
};

TEST_F(StoreOpen, FreshFileHasEveryTableColumnAndIndexAndASecondOpenChangesNothing) {
  auto first = store::open(file(), core::SystemClock{});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->sync);
  // Puts a row in before the snapshot, so the comparison covers stored data as well as the schema.
  // The first connection stays open while the second one opens the same file.
  ASSERT_TRUE(first->conn.exec("INSERT INTO meetings (id, started_at, status) VALUES ('m', 5, 'ready')"));
  const auto before = file_snapshot(first->conn);
  auto second = store::open(file(), core::SystemClock{});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(file_snapshot(second->conn), before);

  struct Object {
    const char* type;
    const char* name;
  };
  // Indexes are looked up by name along with the tables, since a missing index would not change
  // any query result and could go unnoticed.
  const std::vector<Object> objects = {
      {"table", "meetings"},         {"table", "segments"},         {"table", "todos"},
      {"table", "chat"},             {"table", "meeting_fts"},      {"table", "projects"},
      {"table", "project_events"},   {"index", "meetings_started"}, {"index", "segments_meeting"},
      {"index", "meetings_project"}, {"index", "project_events_project"}, {"index", "todos_sync_id"},
      {"index", "chat_sync_id"},
  };
  for (const Object& o : objects) {
    auto found = db::query_one(second->conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2",
                               {o.type, o.name}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    ASSERT_TRUE(found);
    EXPECT_EQ(**found, 1) << o.name;
  }
  using V = std::vector<std::string>;
  // Order is compared too. The columns that the older file below lacks stand at the end of these
  // lists, where ALTER TABLE also puts new ones, so fresh and upgraded files can agree; a column
  // inserted in the middle breaks that.
  EXPECT_EQ(columns_of(second->conn, "meetings"),
            (V{"id", "title", "started_at", "ended_at", "status", "detail", "platform", "calendar_event_id",
               "attendees", "notes", "summary", "summary_stale", "import_source", "has_system_audio", "audio_base_ms",
               "project_id", "summary_template"}));
  EXPECT_EQ(columns_of(second->conn, "segments"),
            (V{"id", "meeting_id", "source", "speaker", "start_ms", "end_ms", "text", "original_text", "language"}));
  EXPECT_EQ(columns_of(second->conn, "todos"),
            (V{"id", "meeting_id", "title", "owner", "done", "sort", "sync_id", "reminder_external_id"}));
  EXPECT_EQ(columns_of(second->conn, "chat"),
            (V{"id", "meeting_id", "role", "content", "created_at", "project_id", "sync_id"}));
  // WAL mode is recorded in the database file.
  auto mode = db::query_one(second->conn, "PRAGMA journal_mode", {}, [](const db::Row& r) { return r.get<std::string>(0); });
  EXPECT_EQ(mode->value_or(""), "wal");
}

// Has no project tables, search table or indexes, and lacks the later columns such as language,
// project_id and sync_id. The rows are picked for the repairs: a fenced summary, one that merely
// starts like a fence, item titles without a letter or digit, an item whose meeting does not exist
// and a chat line dated before 1970. Inserting the orphan item works only while the connection
// does not enforce foreign keys.
constexpr db::FixedSql kOlderBuildFile = R"sql(
CREATE TABLE meetings (
  id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', started_at INTEGER NOT NULL, ended_at INTEGER,
  status TEXT NOT NULL, detail TEXT, platform TEXT, calendar_event_id TEXT, attendees TEXT NOT NULL DEFAULT '[]',
  notes TEXT NOT NULL DEFAULT '', summary TEXT, summary_stale INTEGER NOT NULL DEFAULT 0, import_source TEXT,
  has_system_audio INTEGER NOT NULL DEFAULT 0, audio_base_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  source TEXT NOT NULL, speaker TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,
  text TEXT NOT NULL, original_text TEXT);
CREATE TABLE todos (
  id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  title TEXT NOT NULL, owner TEXT, done INTEGER NOT NULL DEFAULT 0, sort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE chat (
  id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT REFERENCES meetings(id) ON DELETE CASCADE,
  role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);
INSERT INTO meetings (id, started_at, status, summary) VALUES
  ('m1', 1700000000000, 'ready', '```markdown' || char(10) || '# Notes' || char(10) || '- one' || char(10) || '```' || char(10)),
  ('m2', 1700000500000, 'ready', '``` not a fence' || char(10) || '  body  '),
  ('m3', 1700000900000, 'ready', 'plain');
INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES ('m1', 'mic', 'You', 0, 900, 'hi');
INSERT INTO todos (meeting_id, title) VALUES ('m1', ''), ('m1', '-'), ('m1', '...'), ('m1', '1.'), ('m1', 'é'),
  ('m2', 'Send the deck'), ('gone', 'Orphan item');
INSERT INTO chat (meeting_id, role, content, created_at) VALUES ('m1', 'user', 'q', 1700000123456), (NULL, 'user', 'r', -5);
)sql";

TEST_F(StoreOpen, FileOfAnOlderBuildGainsColumnsSyncIdsAndRepairs) {
  {
    std::filesystem::create_directories(file().parent_path());
    // Lives in its own block, so this connection is gone before the store opens the file and
    // upgrades it.
    auto old = db::Connection::open(file());
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec(kOlderBuildFile));
  }
  auto clock = std::make_shared<core::ManualClock>();
  // A fixed time makes the id of the orphan item predictable, as it has no meeting to take a time
  // from.
  clock->set_ms(kNowMs);
  auto opened = store::open(file(), *clock);
  ASSERT_TRUE(opened) << opened.error().message();
  db::Connection& c = opened->conn;

  auto language = db::query_one(c, "SELECT language FROM segments", {},
                                [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  // Three layers are nested here: the query result, the row and the column. The first two must
  // hold a value; the third must be empty, because existing lines get NULL for the new column.
  ASSERT_TRUE(language && *language);
  EXPECT_EQ(**language, std::nullopt);

  struct Item {
    std::string title;
    std::int64_t time;
  };
  std::vector<Item> todos;
  ASSERT_TRUE(db::query_all(c, "SELECT title, sync_id FROM todos ORDER BY id", {}, [&](const db::Row& r) {
    todos.push_back({*r.get<std::string>(0), uuid_time_ms(*r.get<std::string>(1))});
  }));
  // Seven items went in and four remain. '', '-' and '...' are removed for having no letter or
  // digit, while '1.' has a digit and 'é' shows that letters beyond ASCII count.
  ASSERT_EQ(todos.size(), 4u);
  // A new id carries the start time of the item's meeting: 1700000000000 for m1 and 1700000500000
  // for m2. The orphan is kept and falls back to the clock.
  const std::vector<std::pair<std::string, std::int64_t>> want_todos = {
      {"1.", 1700000000000}, {"é", 1700000000000}, {"Send the deck", 1700000500000}, {"Orphan item", kNowMs}};
  for (std::size_t i = 0; i < want_todos.size(); ++i) {
    EXPECT_EQ(todos[i].title, want_todos[i].first);
    EXPECT_EQ(todos[i].time, want_todos[i].second) << todos[i].title;
  }
  std::vector<std::int64_t> chat_times;
  ASSERT_TRUE(db::query_all(c, "SELECT sync_id FROM chat ORDER BY id", {},
                            [&](const db::Row& r) { chat_times.push_back(uuid_time_ms(*r.get<std::string>(0))); }));
  // Chat lines use their own creation time. The second one is dated -5, which the unsigned time
  // field cannot hold, so it becomes 0.
  EXPECT_EQ(chat_times, (std::vector<std::int64_t>{1700000123456, 0}));

  std::vector<std::string> summaries;
  ASSERT_TRUE(db::query_all(c, "SELECT summary FROM meetings ORDER BY id", {},
                            [&](const db::Row& r) { summaries.push_back(*r.get<std::string>(0)); }));
  // In m1 the opening and closing fence lines are removed. In m2 other words follow the backticks,
  // so the line stays; its trailing blanks and newline are trimmed, but the indent before "body"
  // is kept. The plain text passes through unchanged.
  EXPECT_EQ(summaries, (std::vector<std::string>{"# Notes\n- one", "``` not a fence\n  body", "plain"}));

  // Copies one item's id onto another. The constraint error shows that the index on sync_id is
  // unique, so the ids filled in during the upgrade had to differ as well.
  auto dup = db::execute(c, "UPDATE todos SET sync_id = (SELECT sync_id FROM todos WHERE title = '1.') WHERE title = 'é'");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().constraint());
}

TEST_F(StoreOpen, DeletesCascadeThroughLinesItemsChatAndProjects) {
  auto db = store::open(file(), core::SystemClock{});
  ASSERT_TRUE(db);
  // One chat line hangs on the meeting and the other on the project, so the two deletes below can
  // be told apart. SQLite does not enforce foreign keys by default, so the cascades also show that
  // the store turns them on for its connection.
  ASSERT_TRUE(db->conn.exec(R"sql(
    INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p', 'Apollo', 1, 1);
    INSERT INTO meetings (id, started_at, status, project_id) VALUES ('m', 1, 'ready', 'p'), ('k', 2, 'ready', NULL);
    INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES ('m', 'mic', 'You', 0, 1, 'a');
    INSERT INTO todos (meeting_id, title) VALUES ('m', 'x');
    INSERT INTO chat (meeting_id, role, content, created_at) VALUES ('m', 'user', 'c', 1);
    INSERT INTO chat (meeting_id, project_id, role, content, created_at) VALUES (NULL, 'p', 'user', 'd', 1);
    INSERT INTO project_events (project_id, kind, key) VALUES ('p', 'series', 's1');
  )sql"));
  // Unwraps the result and the row without a check, which suits COUNT(*) because it returns a row
  // even for an empty table.
  auto count = [&](std::string_view sql) {
    return **db::query_one(db->conn, sql, {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
  };
  ASSERT_TRUE(db->conn.exec("DELETE FROM projects WHERE id = 'p'"));
  // Deleting a project must not delete its meetings: 'm' stays with its project cleared. The
  // project's chat line and events go, which leaves one chat line, the meeting's own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm' AND project_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_events"), 0);
  ASSERT_TRUE(db->conn.exec("DELETE FROM meetings WHERE id = 'm'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM todos"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat"), 0);
}

TEST_F(StoreOpen, LockFailuresAreTextsAndTheNextCallTriesAgain) {
  // A file where the data folder should be, then a file that is no database.
  const auto blocker = home_.root() / "blocker";
  // An ordinary file stands where a parent folder is needed, so the profile folder beneath it
  // cannot be created and the open fails before SQLite is involved.
  vorbellix::testing::write_text(blocker, "x");
  core::paths::set_profile_data_dir(blocker / "profile");
  store::MeetingDbCell cell{"meetings database"};
  auto failed = store::db(cell);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("meetings folder: ")) << failed.error();
  std::filesystem::remove(blocker);
  // 4096 bytes of 'j' lack the header of an SQLite file. The folder is usable now, so the error
  // starts with the database's name instead of "meetings folder".
  vorbellix::testing::write_text(blocker / "profile" / "meetings.sqlite", std::string(4096, 'j'));
  auto corrupt = store::db(cell);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().starts_with("meetings database: ")) << corrupt.error();
  std::filesystem::remove(blocker / "profile" / "meetings.sqlite");
  {
    // The same cell has now failed twice and still opens, so a failed open is not remembered. The
    // inner block gives the guard back before the data folder is changed again.
    auto ok = store::db(cell);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->get().has_value());
  }
  // The override is not tied to the fixture object, so it is cleared here to keep later tests off
  // this folder.
  core::paths::set_profile_data_dir(std::nullopt);
}

TEST_F(StoreOpen, AFailureWhileHoldingTheLockMakesTheDatabaseUnavailable) {
  store::MeetingDbCell cell{"meetings database"};
  try {
    auto guard = store::db(cell);
    ASSERT_TRUE(guard);
    // Unwinding destroys the guard while the exception is in flight, which is how the cell learns
    // that the work under the lock was cut short. The catch is empty because the exception has no
    // other use here.
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  // Asks twice to show that the refusal lasts, in contrast to a failed open, which the next call
  // retries.
  for (int i = 0; i < 2; ++i) {
    auto again = store::db(cell);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the meetings database is unavailable");
  }
}

}  // namespace
}  // namespace vorbellix::meeting::testing
