/*
 * Builds whole devices that sync through one fake server inside a test process. Device opens real
 * database files in its own directory and hands the engine an EngineHost whose callbacks lead back
 * to its members, so a test can set or read the account, key item and events directly.
 * SyncEngineRun owns the server and the manual clock that its devices share. The engine's timer is
 * off, so after a command that only asks for a cycle the test has to call run_requested.
 */
#pragma once
// Devices of one account in one process against the fake sync service on 127.0.0.1, each with its
// own history.sqlite, meetings.sqlite, sync.sqlite, settings and key item.
#include "sync/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "db/query.hpp"
#include "fakes/fake_sync_server.hpp"
#include "fakes/temp_home.hpp"
#include "history/db.hpp"
#include "meeting/store/store.hpp"
#include "sync/capture.hpp"
#include "sync/engine/commands.hpp"
#include "sync/keychain.hpp"
#include "sync/select.hpp"

namespace vorbellix::sync::engine::devices {

namespace fs = std::filesystem;
namespace sc = sync::commands;
using core::json::Json;
using testing::FakeReply;
using testing::FakeSyncServer;

// In milliseconds. SetUp gives it to both the manual clock and the server, so devices and service
// start from the same time.
constexpr std::int64_t kServerNow = 1'772'362'800'000;
constexpr const char* kNote = "0195a1b2-0000-7000-8000-0000000000b1";
constexpr const char* kMeeting = "0195a1b2-0000-7000-8000-0000000000c1";
constexpr const char* kProject = "0195a1b2-0000-7000-8000-0000000000d1";
constexpr const char* kUser = "user-1";

// One device: its own databases, settings, key item and engine.
struct Device {
  fs::path dir;
  // Shared with the apply and bootstrap sources and taken by record, so a settings change waits
  // while another holder has it.
  std::mutex capture_lock;
  std::atomic<bool> capture_poisoned{false};
  core::Guarded<settings::Settings> settings{"settings", settings::default_settings()};
  history::HistoryLock history{std::string(history::kHistoryLockName)};
  meeting::store::MeetingDbCell meetings{"meetings"};
  StoreSlot current{"current store"};
  // Taken by the host callbacks that touch account, key_item, key_refused, device_id_requests or
  // events. It cannot be locked twice by one thread, so do not call one of them while holding it.
  std::mutex m;
  std::optional<std::string> key_item;
  // Makes read_key fail, which differs from an empty key_item: that reads as success with no key
  // stored.
  bool key_refused = false;
  AccountValues account;
  // The id the account service's device list marks as this device's, and how often it was asked.
  std::optional<std::string> listed_device_id;
  int device_id_requests = 0;
  std::vector<std::string> events;
  int saves = 0;
  // Declared last so that it is released first, while the members its callbacks point to still
  // exist.
  std::shared_ptr<Engine> engine;

  Device(const fs::path& root, std::string name, std::string device_id, FakeSyncServer& server,
         std::shared_ptr<const core::Clock> clock, EngineSettings tuned = {}) {
    dir = root / name;
    fs::create_directories(dir);
    auto conn = history::db::open(dir);
    EXPECT_TRUE(conn) << conn.error().message();
    (void)history.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
    auto mdb = meeting::store::open(dir / "meetings.sqlite", *clock);
    EXPECT_TRUE(mdb);
    (void)meetings.with([&](std::optional<meeting::store::MeetingDb>& d) { d.emplace(std::move(*mdb)); });
    account = AccountValues{kUser, std::move(device_id)};

    EngineHost h;
    // Each call makes a new AppParts around the device's own locks and stores. The save callback
    // only counts in saves and writes no settings file.
    h.parts = [this] {
      return std::make_shared<AppParts>(AppParts{
          nullptr,
          apply::ApplySources{capture_lock, capture_poisoned, settings, history, meetings,
                              [this](const settings::Settings&) { ++saves; }, [](std::string_view, const Json&) {}},
          bootstrap::Sources{capture_lock, [this] { return snapshot(); }, history, meetings}, current});
    };
    h.settings_changed = [this](const settings::Settings& s) { record(s); };
    // Keeps the payload alone, as compact JSON; the event name is dropped.
    h.emit = [this](std::string_view, const core::json::OrderedJson& p) {
      std::lock_guard<std::mutex> l(m);
      events.push_back(core::json::compact(p));
    };
    h.account = [this] {
      std::lock_guard<std::mutex> l(m);
      return account;
    };
    // Counts each request, but fills in the listed id only where none is known: a device made with
    // 0a0a0a01 keeps that id whatever the list says.
    h.learn_device_id = [this] {
      std::lock_guard<std::mutex> l(m);
      ++device_id_requests;
      if (!account.device_id) account.device_id = listed_device_id;
    };
    h.db_path = [this] { return dir / "sync.sqlite"; };
    h.read_key = [this]() -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard<std::mutex> l(m);
      if (key_refused) return std::unexpected("access denied");
      return key_item;
    };
    // Keeps the record in its text form, which read_key hands out as it stands. key_refused has no
    // effect here.
    h.write_key = [this](const std::string& user, std::span<const std::uint8_t, 32> key,
                         std::uint32_t version) -> std::expected<void, std::string> {
      keychain::MasterKeyRecord r{user, version, {}};
      std::copy(key.begin(), key.end(), r.key.begin());
      std::lock_guard<std::mutex> l(m);
      key_item = keychain::master_key_record_text(r);
      return {};
    };
    h.delete_key = [this]() -> std::expected<void, std::string> {
      std::lock_guard<std::mutex> l(m);
      key_item.reset();
      return {};
    };
    auto client = std::make_shared<account::api::AccountClient>(account::api::new_client(server.url()));
    client->token = server.token();
    // The callback that takes a duration returns at once and the other gives one fixed value, so
    // pacing adds no real waiting and no chance to a test.
    transport::SyncTransport t{transport::fixed_client(client), {}, transport::Pacing{[](std::chrono::nanoseconds) { return true; },
                                                             [] { return std::optional<std::uint16_t>(32'768); }}};
    // Set after the caller's values arrive, so the timer and key derivation settings here win over
    // those in tuned.
    tuned.timer_enabled = false;
    tuned.kdf_override = KdfOverride{64, 1, 1};
    engine = std::make_shared<Engine>(std::move(h), std::move(t), tuned, std::move(clock));
  }

  settings::Settings snapshot() {
    auto g = settings.lock();
    return **g;
  }
  // The settings hub's record step for this device.
  void record(const settings::Settings& s) {
    // The mutex is not recursive, so a caller must not hold capture_lock already.
    std::lock_guard<std::mutex> l(capture_lock);
    capture::record_settings_change(current, s);
  }
  void change_settings(const std::function<void(settings::Settings&)>& f) {
    settings::Settings s;
    {
      // The inner block releases the settings lock before record takes capture_lock, so this
      // method does not hold both together.
      auto g = settings.lock();
      f(**g);
      s = **g;
    }
    record(s);
  }
  // The cycle that a key command asked the timer for.
  void run_requested() {
    std::optional<RunRequest> r;
    // Takes the request and clears it, so a second call without a new command fails. The schedule
    // lock ends with this statement, before run_sync starts.
    if (auto s = engine->schedule().lock()) r = std::exchange((*s)->request, std::nullopt);
    ASSERT_TRUE(r) << "no cycle was asked for";
    run_sync(*engine, *r);
  }
  // Unlike change_settings, this records nothing by hand; the tests expect the next cycle to carry
  // the changed rows.
  void history_sql(const std::string& sql) {
    auto g = history.lock();
    auto ok = db::execute((**g)->conn, sql);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  void meetings_sql(const std::string& sql) {
    auto g = meeting::store::db(meetings);
    ASSERT_TRUE(g) << g.error();
    auto ok = db::execute((**g)->conn, sql);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // The SQL must yield a row with an integer in its first column, as SELECT count(*) does even on
  // an empty table, where it gives 0.
  std::int64_t history_count(const std::string& sql) {
    auto g = history.lock();
    return **db::query_one((**g)->conn, sql, {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
  }
  std::int64_t meetings_count(const std::string& sql) {
    auto g = meeting::store::db(meetings);
    return **db::query_one((**g)->conn, sql, {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
  }
  SyncStatus status() { return status_snapshot(*engine); }
};

struct SyncEngineRun : ::testing::Test {
  vorbellix::testing::TempHome home;
  FakeSyncServer server;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // Initialised after home, so the profile directory is asked for once the temporary home is in
  // place.
  fs::path root = core::paths::profile_data_dir() / "devices";

  void SetUp() override {
    clock->set_ms(kServerNow);
    server.set_clock(kServerNow);
  }
  // Returns a pointer because the host callbacks capture the device's address, which must not
  // change.
  std::unique_ptr<Device> device(std::string name, std::string id, EngineSettings tuned = {}) {
    return std::make_unique<Device>(root, std::move(name), std::move(id), server, clock, tuned);
  }
  // A device that turned sync on and finished its first cycle.
  std::string enable(Device& d, const std::string& passphrase = "correct horse") {
    // Has to come before sync_enable: once sync is on, the command answers AlreadyOn instead of a
    // code.
    auto code = sc::sync_recovery_code(d.engine);
    EXPECT_TRUE(code);
    auto on = sc::sync_enable(d.engine, passphrase);
    EXPECT_TRUE(on) << (on ? "" : std::string(sc::error_code(on.error())));
    if (on) {
      EXPECT_EQ(on->state, SyncPhase::Enabling);
    }
    // sync_enable gets only as far as Enabling; this cycle does the first sync.
    d.run_requested();
    return code.value_or("");
  }
};

}  // namespace vorbellix::sync::engine::devices
