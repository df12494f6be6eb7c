// Two devices of one account converge through the fake sync service: turning sync on, joining with
// the recovery code, deletions both ways, settings, and sync turned off from the other device.
#include "sync_engine/devices.hpp"

#include <functional>
#include <memory>

#include "account/runtime.hpp"
#include "fakes/temp_home.hpp"
#include "secrets/store.hpp"
#include "sync/keychain.hpp"

namespace vorbellix::sync::engine {
namespace {

using namespace devices;

// The profile's sync key is read, written and removed in the store of the runtime the source hands
// out at that moment; with none, each of them fails rather than answer as if no key were stored.
TEST(ProfileHost, TheSyncKeyLivesInTheStoreOfTheRuntimeOfTheMoment) {
  vorbellix::testing::TempHome home;
  auto store = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<account::Runtime> rt;
  const EngineHost h = profile_host({}, [&rt] { return rt; });
  std::array<std::uint8_t, 32> key{};
  key.fill(7);

  EXPECT_FALSE(h.read_key());
  EXPECT_FALSE(h.write_key("user-1", key, 1));
  EXPECT_FALSE(h.delete_key());
  EXPECT_EQ(store->size(), 0u);

  rt = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store);
  const auto none = h.read_key();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(h.write_key("user-1", key, 1));
  const auto read = h.read_key();
  ASSERT_TRUE(read && *read);
  const auto record = keychain::parse_master_key_record(**read);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, "user-1");
  EXPECT_EQ(record->key, key);
  ASSERT_TRUE(h.delete_key());
  EXPECT_EQ(store->size(), 0u);
}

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

// A page whose records do not open (damaged or forged on the way) is not passed over: the cursor
// stays before it, the status says so, and once the service holds the genuine versions again the
// next sync brings them.
TEST_F(SyncEngineRun, APageThatDoesNotOpenIsAskedForAgainUntilTheGenuineVersionsArrive) {
  auto a = device("a", "0a0a0a01");
  a->history_sql(std::string("INSERT INTO notes (created_at, updated_at, day, body, sync_id) VALUES "
                             "('2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z', '2026-03-01', 'first', '") +
                 kNote + "')");
  const std::string code = enable(*a);
  auto b = device("b", "0b0b0b02");
  ASSERT_TRUE(sc::sync_join(b->engine, std::string(), code));
  b->run_requested();
  ASSERT_EQ(b->status().state, SyncPhase::Idle) << sync_status_json(b->status());
  const Json first_note = *server.record(kNote);

  const auto cursor_of = [](Device& d) {
    auto store = sync_store(*d.engine);
    auto conn = store->connection().lock();
    return meta_get(**conn, "cursor")->value_or("");
  };
  const auto pushed = [](Json record) {
    for (const char* k : {"seq", "size", "device_id", "updated_at"}) record.erase(k);
    return record;
  };
  struct Row {
    const char* name;
    const char* note;
    std::function<Json(Json)> tamper;  // the genuine record to what the service hands out
  };
  const Row rows[] = {
      {"a flipped bit", "0195a1b2-0000-7000-8000-0000000000e1",
       [](Json r) {
         std::string c = r["ciphertext"];
         c[c.size() / 2] = c[c.size() / 2] == 'A' ? 'B' : 'A';
         r["ciphertext"] = c;
         return r;
       }},
      {"a relabelled kind", "0195a1b2-0000-7000-8000-0000000000e2",
       [](Json r) {
         r["kind"] = "todo";
         return r;
       }},
      {"another record's id", "0195a1b2-0000-7000-8000-0000000000e3",
       [](Json r) {
         r["record_id"] = kNote;
         return r;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string count_sql = std::string("SELECT count(*) FROM notes WHERE sync_id = '") + row.note + "'";
    a->history_sql(std::string("INSERT INTO notes (created_at, updated_at, day, body, sync_id) VALUES "
                               "('2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z', '2026-03-01', 'genuine', '") +
                   row.note + "')");
    ASSERT_EQ(sc::sync_now(a->engine).state, SyncPhase::Idle);
    const Json genuine = *server.record(row.note);
    const Json tampered = row.tamper(pushed(genuine));
    server.add_record(tampered, genuine["device_id"].get<std::string>());
    const std::string before = cursor_of(*b);
    const auto pulls = server.requests("GET", "/sync/pull").size();

    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto status = sc::sync_now(b->engine);
      EXPECT_EQ(status.state, SyncPhase::Error) << sync_status_json(status);
      EXPECT_EQ(status.error_code, SyncFailure::Server);
      EXPECT_EQ(cursor_of(*b), before);
    }
    const auto asked = server.requests("GET", "/sync/pull");
    ASSERT_GE(asked.size(), pulls + 2);
    EXPECT_EQ(asked[asked.size() - 1].param("after"), asked[asked.size() - 2].param("after"));
    EXPECT_EQ(b->history_count("SELECT count(*) FROM notes WHERE sync_id = '" + std::string(kNote) + "'"), 1);

    // The service holds the genuine versions again.
    server.add_record(pushed(genuine), genuine["device_id"].get<std::string>());
    if (tampered["record_id"] != genuine["record_id"]) server.add_record(pushed(first_note), first_note["device_id"].get<std::string>());
    const auto status = sc::sync_now(b->engine);
    EXPECT_EQ(status.state, SyncPhase::Idle) << sync_status_json(status);
    EXPECT_FALSE(status.error_code);
    EXPECT_EQ(b->history_count(count_sql), 1);
    EXPECT_EQ(b->history_count("SELECT count(*) FROM notes WHERE sync_id = '" + std::string(kNote) + "'"), 1);
  }
}

}  // namespace
}  // namespace vorbellix::sync::engine
