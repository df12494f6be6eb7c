// The full capture over a generated history.sqlite and meetings.sqlite.
#include "sync/bootstrap/bootstrap.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "fakes/temp_home.hpp"
#include "history/db.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::sync::bootstrap {
namespace {

namespace fs = std::filesystem;

// 2025-03-15 12:00:00 UTC in milliseconds, the same instant as the created_at of kEntryA, so the
// created_ms of its record can be compared with this constant directly.
constexpr std::int64_t kStart = 1'742'040'000'000;
constexpr const char* kEntryA = "0195a1b2-0000-7000-8000-0000000000a1";
constexpr const char* kEntryB = "0195a1b2-0000-7000-8000-0000000000a2";
constexpr const char* kNoteSpaces = "0195a1b2-0000-7000-8000-0000000000b1";
constexpr const char* kNoteTabs = "0195a1b2-0000-7000-8000-0000000000b2";
constexpr const char* kMeetingReady = "0195a1b2-0000-7000-8000-0000000000c1";
constexpr const char* kMeetingRecording = "0195a1b2-0000-7000-8000-0000000000c2";
constexpr const char* kProject = "0195a1b2-0000-7000-8000-0000000000d1";
constexpr const char* kTodo = "0195a1b2-0000-7000-8000-0000000000e1";
constexpr const char* kChatMeeting = "0195a1b2-0000-7000-8000-0000000000f1";
constexpr const char* kChatProject = "0195a1b2-0000-7000-8000-0000000000f2";
constexpr const char* kChatHub = "0195a1b2-0000-7000-8000-0000000000f3";

// The members are built in the order written and destroyed in reverse, so home exists before the
// lock, the database holders and the store, and outlasts them. Tests change the local databases
// and settings between passes and then read sync_records back to see what a pass did.
struct Bootstrap : ::testing::Test {
  vorbellix::testing::TempHome home;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::mutex capture_lock;
  history::HistoryLock history{std::string(history::kHistoryLockName)};
  meeting::store::MeetingDbCell meetings{"meetings"};
  settings::Settings settings = settings::default_settings();
  StoreHandle store;

  // The order matters: the history connection must be in place before history_sql, which
  // dereferences the optional, and store must be set before a test runs a pass. A failed ASSERT
  // returns from SetUp at once, and gtest then skips the test body.
  void SetUp() override {
    clock->set_ms(kStart);
    auto conn = history::db::open(core::paths::profile_data_dir());
    ASSERT_TRUE(conn) << conn.error().message();
    (void)history.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
    auto opened = open_sync_store(clock, std::vector<std::uint8_t>(32, 9), 1, std::string("0a1b2c3d"), false);
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
    history_sql("INSERT INTO entries (created_at, raw_text, sync_id) VALUES ('2025-03-15T12:00:00.000+00:00', 'one', '" +
                std::string(kEntryA) + "'), ('2025-03-15T12:01:00.000+00:00', 'two', '" + kEntryB + "')");
    // Two bodies that look blank: three spaces, and a real tab plus line break, since C++ turns
    // the escapes into characters before SQLite sees them. The first must yield no record and the
    // second must, which pins down what counts as an empty note.
    history_sql("INSERT INTO notes (created_at, updated_at, day, body, sync_id) VALUES "
                "('2025-03-15T12:00:00Z', '2025-03-15T12:00:00Z', '2025-03-15', '   ', '" + std::string(kNoteSpaces) + "'), "
                "('2025-03-15T12:00:00Z', '2025-03-15T12:00:00Z', '2025-03-15', '\t\n', '" + kNoteTabs + "')");
    meetings_sql("INSERT INTO projects (id, name, description, archived_at, created_at, updated_at) VALUES ('" +
                 std::string(kProject) + "', 'P', '', NULL, 1000, 2000)");
    // The status 'recording' keeps kMeetingRecording out of the expected keys in the first test.
    // The sweep test uses it as a meeting that still exists locally while it has no record of its
    // own.
    meetings_sql("INSERT INTO meetings (id, started_at, status) VALUES ('" + std::string(kMeetingReady) + "', 1000, 'ready'), ('" +
                 kMeetingRecording + "', 2000, 'recording')");
    meetings_sql("INSERT INTO todos (meeting_id, title, sort, sync_id) VALUES ('" + std::string(kMeetingReady) + "', 't', 1, '" +
                 kTodo + "')");
    meetings_sql("INSERT INTO chat (meeting_id, project_id, role, content, created_at, sync_id) VALUES "
                 "('" + std::string(kMeetingReady) + "', NULL, 'user', 'in meeting', 5, '" + kChatMeeting + "'), "
                 "(NULL, '" + kProject + "', 'user', 'in project', 6, '" + kChatProject + "'), "
                 "(NULL, NULL, 'user', 'in hub', 7, '" + kChatHub + "')");
  }

  // The settings are handed over as a callback that reads the fixture's member when called, so a
  // change made between two passes is seen by the next one. It captures this and must not outlive
  // the fixture.
  Sources sources() { return Sources{capture_lock, [this] { return settings; }, history, meetings}; }
  void history_sql(const std::string& text) {
    auto g = history.lock();
    auto ok = db::execute((**g)->conn, text);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // SetUp does not open the meetings database itself; going through meeting::store::db opens it on
  // first use, and tries again after a test has emptied the cell.
  void meetings_sql(const std::string& text) {
    auto g = meeting::store::db(meetings);
    ASSERT_TRUE(g) << g.error();
    auto ok = db::execute((**g)->conn, text);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  void store_sql(const std::string& text) {
    auto conn = store->connection().lock();
    ASSERT_TRUE(db::execute(**conn, text));
  }
  // Tombstones and preference records are left out. The condition stands in brackets so that an OR
  // in it cannot undo the other two filters, and the default of 1 is true for all rows. Results
  // come sorted by key.
  std::vector<std::string> live_keys(const std::string& where = "1") {
    std::vector<std::string> keys;
    auto conn = store->connection().lock();
    EXPECT_TRUE(db::query_all(**conn, "SELECT key FROM sync_records WHERE deleted = 0 AND kind != 'pref' AND (" + where +
                                          ") ORDER BY key",
                              {}, [&](const db::Row& r) -> db::Status {
                                keys.push_back(*r.get<std::string>(0));
                                return {};
                              }));
    return keys;
  }
  std::int64_t scalar(const std::string& sql) {
    auto conn = store->connection().lock();
    return **db::query_one(**conn, sql, {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
  }
};

TEST_F(Bootstrap, CapturesEveryLocalObjectOnceAndASecondPassWritesNothing) {
  auto first = bootstrap_capture(sources(), *store);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(*first, 0u);
  const std::vector<std::string> expected = {
      std::string("chat:") + kChatMeeting,      std::string("chat:") + kChatProject,
      std::string("chat:") + kChatHub,      std::string("dictation:") + kEntryA,
      std::string("dictation:") + kEntryB,      std::string("meeting:") + kMeetingReady,
      std::string("note:") + kNoteTabs,         std::string("project:") + kProject,
      std::string("todo:") + kTodo,
  };
  EXPECT_EQ(live_keys("kind NOT IN ('mode','mode_platform','snippet','snippet_platform','transform','transform_platform',"
                      "'term','replacement')"),
            expected)
      << "a note of spaces only is left out, one of tabs and line breaks is not; a meeting still recording is not captured";
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_records WHERE parent = 'chat:hub'"), 1);
  EXPECT_EQ(scalar(std::string("SELECT count(*) FROM sync_records WHERE parent = 'project:") + kProject + "'"), 2);
  EXPECT_EQ(scalar("SELECT created_ms FROM sync_records WHERE key = 'dictation:" + std::string(kEntryA) + "'"), kStart);

  // The rows now look as they do once pushed. A second pass that returned more than 0 would mean
  // that unchanged objects are written again.
  store_sql("UPDATE sync_records SET dirty = 0");
  auto second = bootstrap_capture(sources(), *store);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, 0u);
}

TEST_F(Bootstrap, RecordsOfVanishedObjectsAreSweptOthersKept) {
  ASSERT_TRUE(bootstrap_capture(sources(), *store));
  // Records stored earlier: one of a meeting that no longer exists, one of the meeting still being
  // recorded, and the settings records.
  const std::string gone = "0195a1b2-0000-7000-8000-0000000000c9";
  const std::string recording_todo = "0195a1b2-0000-7000-8000-0000000000e9";
  {
    // The block ends the lock on the store connection before store_sql and scalar take it again,
    // and both record groups are stored in one transaction.
    auto conn = store->connection().lock();
    auto tx = db::Transaction::begin(**conn);
    const auto todo = [](const std::string& id, const std::string& meeting) {
      return capture::CapturedRecord{std::nullopt, vorbellix_sync::Envelope{"todo:" + id, vorbellix_sync::RecordKind::Todo,
                                                                           vorbellix_sync::Scope::Global,
                                                                           R"({"id":")" + id + R"(","meeting_id":")" + meeting + "\"}"}};
    };
    ASSERT_TRUE(capture::store_records(**conn, *store, "meeting:" + gone, {todo("0195a1b2-0000-7000-8000-0000000000e8", gone)}));
    ASSERT_TRUE(capture::store_records(**conn, *store, std::string("meeting:") + kMeetingRecording,
                                       {todo(recording_todo, kMeetingRecording)}));
    ASSERT_TRUE(tx->commit());
  }
  meetings_sql(std::string("DELETE FROM projects WHERE id = '") + kProject + "'");
  store_sql("UPDATE sync_records SET dirty = 0");
  const auto settings_rows = scalar("SELECT count(*) FROM sync_records WHERE parent = 'settings' AND deleted = 0");

  auto pass = bootstrap_capture(sources(), *store);
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(scalar("SELECT deleted FROM sync_records WHERE parent = 'meeting:" + gone + "'"), 1);
  EXPECT_EQ(scalar("SELECT deleted FROM sync_records WHERE key = 'todo:" + recording_todo + "'"), 0);
  EXPECT_EQ(scalar("SELECT dirty FROM sync_records WHERE key = 'todo:" + recording_todo + "'"), 0);
  EXPECT_EQ(scalar(std::string("SELECT count(*) FROM sync_records WHERE deleted = 1 AND parent = 'project:") + kProject + "'"), 2)
      << "a deleted project tombstones the project and its chat";
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_records WHERE parent = 'settings' AND deleted = 0"), settings_rows);
  EXPECT_EQ(*pass, 3u);
}

TEST_F(Bootstrap, AnEntryTheAccountHasAlreadyCostsNothing) {
  ASSERT_TRUE(bootstrap_capture(sources(), *store));
  // As a joined device finds it after the pull: the entry is stored clean, not created here.
  store_sql("UPDATE sync_records SET dirty = 0, created_here = 0, server_seq = 1");
  history_sql("INSERT INTO entries (created_at, raw_text, sync_id) VALUES ('2025-03-15T12:02:00.000+00:00', 'mine', "
              "'0195a1b2-0000-7000-8000-0000000000a3')");
  auto pass = bootstrap_capture(sources(), *store);
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, 1u);
  EXPECT_EQ(live_keys("dirty = 1"), std::vector<std::string>{"dictation:0195a1b2-0000-7000-8000-0000000000a3"});
}

TEST_F(Bootstrap, WithoutAMeetingsDatabaseTheHistoryAndSettingsStillRun) {
  ASSERT_TRUE(bootstrap_capture(sources(), *store));
  store_sql("UPDATE sync_records SET dirty = 0");
  // Empties the cell so that the open connection is dropped; the next access has to open the file
  // again and then meets the folder.
  meetings.lock_ignoring_poison()->reset();
  const fs::path file = core::paths::profile_data_dir() / meeting::store::kFileName;
  fs::remove(file);
  fs::create_directories(file);  // a folder where the file should be: the open fails
  settings.general.backtrack = !settings.general.backtrack;
  history_sql("DELETE FROM entries WHERE sync_id = '" + std::string(kEntryB) + "'");
  auto pass = bootstrap_capture(sources(), *store);
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(*pass, 2u) << "the changed preference and the deleted entry";
  EXPECT_EQ(scalar(std::string("SELECT deleted FROM sync_records WHERE key = 'meeting:") + kMeetingReady + "'"), 0)
      << "meeting-side records are not swept when the meetings database is out of reach";
}

TEST_F(Bootstrap, QueuedChangesAreWrittenFirst) {
  // The queued change names a note that has no row in the history database; the pass must still
  // take it out of the queue.
  capture::queue_change(store->changes(), {"note:0195a1b2-0000-7000-8000-0000000000b7", {}});
  ASSERT_TRUE(bootstrap_capture(sources(), *store));
  EXPECT_TRUE(store->changes().pending().empty());
}

TEST_F(Bootstrap, PoisonedHistoryLockIsUnavailable) {
  try {
    // The guard must be alive when the exception leaves the block: its destruction during
    // unwinding is what marks the lock as poisoned. The pass then has to return an error instead
    // of throwing.
    auto g = history.lock();
    throw 1;
  } catch (int) {
  }
  auto pass = bootstrap_capture(sources(), *store);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "the sync state is unavailable");
}

}  // namespace
}  // namespace vorbellix::sync::bootstrap
