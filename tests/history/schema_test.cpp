// Opening history.sqlite: the schema of a new file, the upgrade of older ones, the sync-id
// back-fill and its repair of shared ids, and what a second start does.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.hpp"
#include "db/schema.hpp"
#include "fixture.hpp"

namespace vorbellix::history::testing {
namespace {

namespace fs = std::filesystem;

// Names come back in table order, which the callers compare. A failed query fails the test and
// gives an empty list.
std::vector<std::string> column_names(sqlite::Connection& c, std::string_view table) {
  std::vector<std::string> names;
  auto cols = sqlite::table_columns(c, table);
  EXPECT_TRUE(cols);
  if (cols)
    for (const auto& col : *cols) names.push_back(col.name);
  return names;
}

std::vector<std::string> index_names(sqlite::Connection& c) {
  std::vector<std::string> names;
  // The filter drops the indexes SQLite makes by itself for key constraints, and sorting by name
  // keeps the order of creation out of the comparison.
  EXPECT_TRUE(sqlite::query_all(c,
                                "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name",
                                {}, [&](const sqlite::Row& r) { names.push_back(*r.get<std::string>(0)); }));
  return names;
}

std::int64_t data_version(sqlite::Connection& c) {
  auto v = sqlite::query_one(c, "PRAGMA data_version", {}, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  return v && *v ? **v : -1;
}

// Goes around db::open, so no schema is made, no column added and no sync id filled in. That lets
// a test build an old file or watch one without changing it. Throws on failure, as there is no
// connection to return.
sqlite::Connection raw_open(const fs::path& file) {
  sqlite::OpenOptions o;
  o.wal = false;
  auto c = sqlite::Connection::open(file, o);
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

// Opens nothing itself: the tests differ in what lies in the folder before the first db::open.
class Schema : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.data_home() / "profile"; }
  fs::path file() const { return folder() / "history.sqlite"; }

  vorbellix::testing::TempHome home_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(at_ms(kNowMs));
};

TEST_F(Schema, NewFileHasExactlyTheColumnsAndIndexes) {
  auto conn = db::open(folder(), *clock_);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::vector<std::string> entries = {
      "id",          "created_at",    "mode_id",         "app_bundle_id", "language",     "raw_text",
      "polished_text", "stt_provider", "stt_model",      "llm_provider", "llm_model",    "latency_ms_json",
      "cost_usd",    "injected_ok",   "audio",           "audio_ms",      "audio_format", "edited_text",
      "language_confidence", "language_low_confidence", "corrections", "applied", "sync_id"};
  // Order counts as well as names: an upgraded file gets its added columns at the end, so a new
  // file must list them in the same place.
  EXPECT_EQ(column_names(*conn, "entries"), entries);
  EXPECT_EQ(column_names(*conn, "notes"),
            (std::vector<std::string>{"id", "created_at", "updated_at", "day", "body", "sync_id"}));
  EXPECT_EQ(column_names(*conn, "dismissed_corrections"),
            (std::vector<std::string>{"from_key", "to_text", "created_at"}));
  EXPECT_EQ(column_names(*conn, "term_uses"), (std::vector<std::string>{"term", "uses", "last_used"}));
  // With the indexes of the texts' last characters, which the search of the history view reads.
  EXPECT_EQ(index_names(*conn),
            (std::vector<std::string>{"entries_created_at", "entries_polished_last", "entries_polished_tail",
                                      "entries_raw_last", "entries_raw_tail", "entries_sync_id", "notes_day",
                                      "notes_sync_id"}));

  auto mode = sqlite::query_one(*conn, "PRAGMA journal_mode", {}, [](const sqlite::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ(**mode, "wal");
  // 1 is NORMAL: no sync at each commit of the write-ahead log.
  auto synchronous =
      sqlite::query_one(*conn, "PRAGMA synchronous", {}, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_TRUE(synchronous && *synchronous);
  EXPECT_EQ(**synchronous, 1);
  auto unique = sqlite::query_one(*conn, "SELECT \"unique\" FROM pragma_index_list('entries') WHERE name = 'entries_sync_id'",
                                  {}, [](const sqlite::Row& r) { return r.get<bool>(0); });
  ASSERT_TRUE(unique && *unique);
  EXPECT_TRUE(**unique);
  auto injected = sqlite::table_columns(*conn, "entries");
  ASSERT_TRUE(injected);
  // Counting from 0, column 13 is injected_ok. Its default is reported as the SQL text "0", not as
  // a number.
  EXPECT_TRUE((*injected)[13].not_null);
  EXPECT_EQ((*injected)[13].default_value, std::optional<std::string>("0"));
}

// The program dies right after a commit, without closing the connection (so without the checkpoint
// a close makes): the row lives only in the write-ahead log, and the next start finds it.
TEST_F(Schema, ACommittedRowOutlivesACrashOfTheProgram) {
  // Forks before this process opens the database, because an SQLite connection must not be carried
  // across a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto conn = db::open(folder(), *clock_);
    const bool written =
        conn && sqlite::execute(*conn, "INSERT INTO entries (created_at, raw_text) VALUES (?1, ?2)",
                                {std::string_view("2026-03-01T10:00:00+00:00"), std::string_view("kept")});
    // Ends without running destructors, so the connection is never closed. The exit code carries
    // the result, since a gtest failure recorded in the child would not reach the parent.
    std::_Exit(written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not write its row";
  std::error_code ec;
  // Checked before the second open, because a clean close of the last connection copies the log
  // into the file and removes it.
  EXPECT_GT(fs::file_size(fs::path(file().string() + "-wal"), ec), 0u) << "the row was not left in the log";

  auto conn = db::open(folder(), *clock_);
  ASSERT_TRUE(conn) << conn.error().message();
  // Joins the texts of the rows into one value, so a lost row and a doubled one would both show:
  // "kept,kept" is not "kept".
  auto texts = sqlite::query_one(*conn, "SELECT group_concat(raw_text) FROM entries", {},
                                 [](const sqlite::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(texts && *texts);
  EXPECT_EQ(**texts, "kept");
}

// Commits leave the log to the side job; it copies the log into the file once the log is big.
TEST_F(Schema, TheLogIsCheckpointedOnlyOnceItIsDue) {
  struct Case {
    const char* name;
    std::int64_t audio_bytes;  // kept audio written into the row: one log frame per page
    bool due;
  };
  // 6 << 20 is 6,291,456 bytes. With pages of 4096 bytes that is 1536 pages of audio and about as
  // many frames in the log, against a handful for the plain row.
  const Case cases[] = {
      {"a dictation's row", 0, false},
      {"a row with 6 MB of kept audio", 6 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with a new file, so that the sizes and frame counts are its own.
    fs::remove_all(folder());
    auto conn = db::open(folder(), *clock_);
    ASSERT_TRUE(conn) << conn.error().message();
    // No capture queue is needed: the row is written by SQL and only the connection matters here.
    HistoryDb h{nullptr, std::move(*conn)};
    const auto size_before = fs::file_size(file());
    ASSERT_TRUE(sqlite::execute(h.conn, "INSERT INTO entries (created_at, raw_text, audio) VALUES (?1, ?2, zeroblob(?3))",
                                {std::string_view("2026-03-01T10:00:00+00:00"), std::string_view("row"), c.audio_bytes}));
    const int frames = h.conn.log_frames();
    EXPECT_GT(frames, 0);
    // The commit only appended to the log. If SQLite's own automatic checkpoint were active, the
    // large row could already have made the file grow here.
    EXPECT_EQ(fs::file_size(file()), size_before) << "a commit checkpointed";
    db::checkpoint_if_due(h);
    // When due, the log is emptied and the main file grows by the copied pages. Otherwise both
    // stay as they were.
    EXPECT_EQ(h.conn.log_frames(), c.due ? 0 : frames);
    EXPECT_EQ(fs::file_size(file()) > size_before, c.due);
  }
}

// A file from before the kept recordings, the edit watcher and sync: the added columns arrive in
// their list order, and the old rows get sync ids from their creation times.
TEST_F(Schema, OldFileIsUpgradedInOrderAndASecondStartWritesNothing) {
  // raw_open goes straight to the file, so its folder must exist first.
  fs::create_directories(folder());
  {
    // The inner block closes this connection before db::open runs, so the upgrade meets a file
    // that nobody else holds.
    auto old = raw_open(file());
    ASSERT_TRUE(old.exec(R"sql(
      CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL, mode_id TEXT,
        app_bundle_id TEXT, language TEXT, raw_text TEXT NOT NULL, polished_text TEXT, stt_provider TEXT,
        stt_model TEXT, llm_provider TEXT, llm_model TEXT, latency_ms_json TEXT, cost_usd REAL,
        injected_ok INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
        day TEXT NOT NULL, body TEXT NOT NULL);
      INSERT INTO entries (created_at, raw_text) VALUES ('2024-01-01T00:00:00+00:00', 'first');
      INSERT INTO entries (created_at, raw_text) VALUES ('yesterday', 'second');
      INSERT INTO notes (created_at, updated_at, day, body)
        VALUES ('2024-01-01T01:00:00+01:00', '2024-01-01T01:00:00+01:00', '2024-01-01', 'a note');
    )sql"));
  }
  auto conn = db::open(folder(), *clock_);
  ASSERT_TRUE(conn) << conn.error().message();
  const auto cols = column_names(*conn, "entries");
  // The old table has 14 columns, so what stands from index 14 on was added by the upgrade.
  const std::vector<std::string> tail(cols.begin() + 14, cols.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"audio", "audio_ms", "audio_format", "edited_text", "language_confidence",
                                            "language_low_confidence", "corrections", "applied", "sync_id"}));

  // Reading through the pointer relies on each sync_id being filled in; a NULL would have no text
  // to take.
  auto ids = [&](std::string_view sql) {
    std::vector<std::string> out;
    EXPECT_TRUE(sqlite::query_all(*conn, sql, {}, [&](const sqlite::Row& r) { out.push_back(*r.get<std::string>(0)); }));
    return out;
  };
  const auto entry_ids = ids("SELECT sync_id FROM entries ORDER BY id");
  const auto note_ids = ids("SELECT sync_id FROM notes ORDER BY id");
  ASSERT_EQ(entry_ids.size(), 2u);
  ASSERT_EQ(note_ids.size(), 1u);
  // The first 12 hex digits are the creation time in milliseconds, and the 7 is the UUID version.
  // The note's 01:00 at +01:00 is the same instant as the entry's 00:00 at +00:00, so both ids
  // begin alike.
  EXPECT_EQ(entry_ids[0].substr(0, 15), "018cc251-f400-7");
  EXPECT_EQ(note_ids[0].substr(0, 15), "018cc251-f400-7");
  // "yesterday" is no date-time: the id carries the time of the upgrade.
  const std::string upgrade_prefix = vorbellix_sync::new_sync_id(kNowMs)->substr(0, 13);
  EXPECT_EQ(entry_ids[1].substr(0, 13), upgrade_prefix);
  // Assigning an error destroys the connection and closes the file, so the next open is a real
  // second start.
  conn = std::unexpected(HistoryError{});

  // The second start: a reader on the side sees no commit, and nothing changed.
  auto watcher = raw_open(file());
  // Taken after the upgrade and before the second start; any commit in between would change it.
  const auto before = data_version(watcher);
  const auto schema_before =
      sqlite::query_one(watcher, "PRAGMA schema_version", {}, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  auto again = db::open(folder(), *clock_);
  ASSERT_TRUE(again) << again.error().message();
  std::vector<std::string> again_ids;
  ASSERT_TRUE(sqlite::query_all(*again, "SELECT sync_id FROM entries ORDER BY id", {},
                                [&](const sqlite::Row& r) { again_ids.push_back(*r.get<std::string>(0)); }));
  EXPECT_EQ(again_ids, entry_ids);
  EXPECT_EQ(data_version(watcher), before);
  const auto schema_after =
      sqlite::query_one(watcher, "PRAGMA schema_version", {}, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  // SQLite raises schema_version on each schema change, so equal values show that the second start
  // created no table or index and added no column.
  EXPECT_EQ(**schema_before, **schema_after);
}

TEST(SyncIdTime, PrefixesComeFromTheInstantWhateverItsOffset) {
  const core::ManualClock clock(at_ms(kNowMs));
  // Times are compared as instants: 19:00:00.250 at -05:00 is 00:00:00.250 UTC on the next day.
  // Finer digits are cut, not rounded, so 1.9999 ms gives 1. A time before 1970 would be negative
  // and becomes 0. Text without an offset does not name an instant and is treated like text that
  // is no date at all.
  struct Case {
    const char* name;
    const char* created_at;
    std::uint64_t ms;
  } cases[] = {
      {"utc with +00:00", "2024-01-01T00:00:00+00:00", 1704067200000},
      {"one hour east", "2024-01-01T01:00:00+01:00", 1704067200000},
      {"west with a fraction", "2023-12-31T19:00:00.250-05:00", 1704067200250},
      {"z suffix, finer digits dropped", "2024-01-01T00:00:00.0019999Z", 1704067200001},
      {"before 1970 gives 0", "1969-07-20T20:17:40+00:00", 0},
      {"not a date-time takes now", "yesterday", kNowMs},
      {"no offset is not RFC 3339", "2024-01-01T00:00:00", kNowMs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::sync_id_time(c.created_at, clock), c.ms) << c.name;
    auto id = vorbellix_sync::new_sync_id(c.ms);
    ASSERT_TRUE(id) << c.name;
    // Position 14 follows two groups of 8 and 4 digits and their hyphens: it holds the UUID
    // version, which must be 7 even for a time of 0.
    EXPECT_EQ((*id)[14], '7') << c.name;
  }
  char hex[16];
  // Ties the milliseconds to the prefix that other tests here expect. The time fills 48 bits, so
  // it is padded to 12 hex digits.
  std::snprintf(hex, sizeof hex, "%012llx", 1704067200000ULL);
  EXPECT_STREQ(hex, "018cc251f400");
}

// Two rows that share a sync id used to keep the unique index from being made at every start.
TEST_F(Schema, SharedSyncIdsGetFreshOnesForAllButTheFirstRow) {
  fs::create_directories(folder());
  const std::string shared = "018cc251-f400-7000-8000-000000000001";
  {
    auto conn = db::open(folder(), *clock_);
    ASSERT_TRUE(conn);
    // The unique index has to go first, or it would refuse the second row with the shared id.
    ASSERT_TRUE(conn->exec("DROP INDEX entries_sync_id;"));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(sqlite::execute(*conn, "INSERT INTO entries (created_at, raw_text, sync_id) VALUES (?1, ?2, ?3)",
                                  {"2024-01-01T00:00:00+00:00", "row", shared}));
    }
    // A row with an id of its own, which the repair must leave as it is.
    ASSERT_TRUE(sqlite::execute(*conn, "INSERT INTO entries (created_at, raw_text, sync_id) VALUES (?1, ?2, ?3)",
                                {"2024-02-01T00:00:00+00:00", "own id", "018d5ea7-9000-7000-8000-000000000002"}));
  }
  // Starts before the open, because the warning is logged while the database is being opened.
  core::log::Capture logs;
  auto conn = db::open(folder(), *clock_);
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<std::string> ids;
  ASSERT_TRUE(sqlite::query_all(*conn, "SELECT sync_id FROM entries ORDER BY id", {},
                                [&](const sqlite::Row& r) { ids.push_back(*r.get<std::string>(0)); }));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], shared);
  // Three rows share the id. The one with the lowest row id keeps it, and the other two get ids
  // that differ from it and from each other, hence "2 rows" in the log.
  EXPECT_NE(ids[1], shared);
  EXPECT_NE(ids[2], shared);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(ids[1].substr(0, 13), "018cc251-f400");  // still the row's own time
  EXPECT_EQ(ids[3], "018d5ea7-9000-7000-8000-000000000002");
  EXPECT_TRUE(logs.contains(core::log::Level::Warn,
                            "gave 2 rows of entries fresh sync ids: they shared one with an earlier row"));
  // The index can be unique again only after the repair, so its presence shows that the repair ran
  // before the index was made.
  auto index = sqlite::query_one(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'entries_sync_id'", {},
                                 [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  EXPECT_EQ(**index, 1);
}

TEST_F(Schema, FailuresLeaveHistoryUnavailable) {
  // Each case breaks a different step. Mode 0500 lets the folder be entered but nothing be created
  // in it. A plain file stands where the folder should be. 4096 letters x lack the header of an
  // SQLite file.
  struct Case {
    const char* name;
    bool needs_permissions;  // root writes into read-only folders
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"read-only data folder", true,
       [](const fs::path& dir) {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0500);
       }},
      {"a file where the folder should be", false,
       [](const fs::path& dir) { vorbellix::testing::write_text(dir, "not a folder"); }},
      {"a file that is no database", false,
       [](const fs::path& dir) { vorbellix::testing::write_text(dir / "history.sqlite", std::string(4096, 'x')); }},
  };
  for (const auto& c : cases) {
    if (c.needs_permissions && ::geteuid() == 0) continue;
    const fs::path dir = home_.data_home() / c.name;
    // Write permission is given back at the end of the loop, so the temporary home can be removed.
    c.prepare(dir);
    core::log::Capture logs;
    EXPECT_FALSE(db::open_at_launch(dir, 30, *clock_).has_value()) << c.name;
    const auto records = logs.of("vorbellix_lib");
    // Exactly one record: a failure is reported once, as an error, and the caller gets an empty
    // result instead of an exception.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, core::log::Level::Error);
    EXPECT_EQ(records[0].message.rfind("history unavailable: ", 0), 0u) << records[0].message;
    ::chmod(dir.c_str(), 0700);
  }
}

TEST_F(Schema, LaunchPurgeLogsOnlyACount) {
  struct Case {
    const char* name;
    std::uint32_t days;
    std::vector<std::string> expected;
  } cases[] = {
      {"retention off", 0, {}},
      {"nothing old enough", 365, {}},
      {"two rows past 30 days", 30, {"purged 2 expired history entries"}},
  };
  for (const auto& c : cases) {
    // A folder for each case, so a purge in one cannot take the rows of another.
    const fs::path dir = home_.data_home() / c.name;
    {
      // This block closes the connection before the launch, so open_at_launch is the one that
      // finds the old rows.
      auto conn = db::open(dir, *clock_);
      ASSERT_TRUE(conn);
      // At 30 days the rows of 31 and 40 days go and the one of 2 days stays, which gives the 2 in
      // the message. At 365 days none is old enough.
      for (double age : {31.0, 40.0, 2.0}) {
        // No sync id is written, so the launch also fills in the missing ones; that must not add a
        // line to the log.
        ASSERT_TRUE(sqlite::execute(*conn, "INSERT INTO entries (created_at, raw_text) VALUES (?1, 'x')",
                                    {days_ago(age)}));
      }
    }
    core::log::Capture logs;
    auto h = db::open_at_launch(dir, c.days, *clock_);
    ASSERT_TRUE(h.has_value()) << c.name;
    std::vector<std::string> lines;
    for (const auto& r : logs.of("vorbellix_lib")) lines.push_back(r.message);
    // Compares the full list of messages, so a line printed for a purge of 0 rows, or one that
    // quoted an entry, would fail the test.
    EXPECT_EQ(lines, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorbellix::history::testing
