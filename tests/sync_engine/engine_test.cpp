// Two devices of one account converge through the fake sync service: turning sync on, joining with
// the recovery code, deletions both ways, settings, and sync turned off from the other device.
#include "sync_engine/devices.hpp"

namespace vorbellix::sync::engine {
namespace {

using namespace devices;

TEST_F(SyncEngineRun, TwoDevicesConvergeAndDeletionsTravelBothWays) {
  auto a = device("a", "0a0a0a01");
  a->history_sql(std::string("INSERT INTO notes (created_at, updated_at, day, body, sync_id) VALUES "
                             "('2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z', '2026-03-01', 'shopping list', '") +
                 kNote + "')");
  a->meetings_sql(std::string("INSERT INTO projects (id, name, description, archived_at, created_at, updated_at) VALUES ('") +
                  kProject + "', 'Launch', '', NULL, 1000, 2000)");
  a->meetings_sql(std::string("INSERT INTO meetings (id, title, started_at, status, project_id) VALUES ('") + kMeeting +
                  "', 'Weekly', 1000, 'ready', '" + kProject + "')");
  a->change_settings([](settings::Settings& s) { s.general.backtrack = false; });

  const std::string code = enable(*a);
  ASSERT_EQ(a->status().state, SyncPhase::Idle) << sync_status_json(a->status());
  EXPECT_EQ(a->status().pending, 0u);
  EXPECT_TRUE(a->snapshot().sync.enabled);
  EXPECT_TRUE(a->status().last_sync_at);
  ASSERT_FALSE(server.records().empty());
  EXPECT_EQ(sc::sync_recovery_code(a->engine).error(), sc::SyncCommandError::AlreadyOn);

  // The second device joins with the recovery code typed in lower case with spaces.
  auto b = device("b", "0b0b0b02");
  ASSERT_EQ(sc::sync_account_has_sync(b->engine), true);
  std::string typed;
  for (char c : code) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto joined = sc::sync_join(b->engine, std::string(), typed);
  ASSERT_TRUE(joined) << sc::error_code(joined.error());
  EXPECT_EQ(joined->state, SyncPhase::Joining);
  b->run_requested();
  ASSERT_EQ(b->status().state, SyncPhase::Idle) << sync_status_json(b->status());
  EXPECT_EQ(b->history_count(std::string("SELECT count(*) FROM notes WHERE sync_id = '") + kNote + "'"), 1);
  EXPECT_EQ(b->meetings_count(std::string("SELECT count(*) FROM meetings WHERE id = '") + kMeeting + "'"), 1);
  EXPECT_EQ(b->meetings_count(std::string("SELECT count(*) FROM projects WHERE id = '") + kProject + "'"), 1);
  EXPECT_FALSE(b->snapshot().general.backtrack) << "the setting travelled";
  {
    auto store = sync_store(*b->engine);
    ASSERT_TRUE(store);
    EXPECT_EQ(*bootstrap_state(*store), std::optional<std::string>("done"));
  }

  // A deletion on the first device reaches the second.
  a->history_sql(std::string("DELETE FROM notes WHERE sync_id = '") + kNote + "'");
  EXPECT_EQ(sc::sync_now(a->engine).state, SyncPhase::Idle);
  EXPECT_EQ(sc::sync_now(b->engine).state, SyncPhase::Idle);
  EXPECT_EQ(b->history_count("SELECT count(*) FROM notes"), 0);

  // And one on the second reaches the first, with a setting changed there.
  b->meetings_sql(std::string("DELETE FROM meetings WHERE id = '") + kMeeting + "'");
  b->change_settings([](settings::Settings& s) { s.general.backtrack = true; });
  EXPECT_EQ(sc::sync_now(b->engine).state, SyncPhase::Idle);
  EXPECT_EQ(sc::sync_now(a->engine).state, SyncPhase::Idle);
  EXPECT_EQ(a->meetings_count("SELECT count(*) FROM meetings"), 0);
  EXPECT_TRUE(a->snapshot().general.backtrack);

  // The first device turns sync off and erases the account's data; the second finds it off.
  auto off = sc::sync_disable(a->engine, true);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, SyncPhase::Off);
  EXPECT_FALSE(a->key_item);
  EXPECT_FALSE(fs::exists(a->dir / "sync.sqlite"));
  EXPECT_TRUE(server.records().empty());
  const auto elsewhere = sc::sync_now(b->engine);
  EXPECT_EQ(elsewhere.state, SyncPhase::Off);
  EXPECT_EQ(elsewhere.error_code, SyncFailure::SyncOff);
  EXPECT_EQ(elsewhere.pending, 0u);
  EXPECT_FALSE(elsewhere.last_sync_at);
  EXPECT_FALSE(b->key_item);
  EXPECT_FALSE(b->snapshot().sync.enabled);
  EXPECT_FALSE(b->snapshot().sync.enabled_at);
  EXPECT_FALSE(fs::exists(b->dir / "sync.sqlite"));
  EXPECT_EQ(b->meetings_count("SELECT count(*) FROM projects"), 1) << "local data stays";
  EXPECT_FALSE(sync_store(*b->engine));
}

}  // namespace
}  // namespace vorbellix::sync::engine
