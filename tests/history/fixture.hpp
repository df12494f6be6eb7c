/*
 * Gives history tests a real database in a temporary home and runs commands on it without a
 * desktop. SetUp opens the database on a clock held at kNowMs and puts it, with the capture queue,
 * behind the history lock. insert, count and sync_id_of talk straight to that connection, while
 * run builds a new Services over the same lock, clock, zone and settings and calls a command by
 * its name. Saved settings and pasted texts land in members that a test can inspect. After
 * drop_history the helpers that go through h() have no database to work on.
 */
#pragma once
// A history.sqlite in a temporary home, behind the history lock, with a fixed clock, a fixed
// local zone and a capture queue that records what would reach sync.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "core/time_zone.hpp"
#include "db/query.hpp"
#include "fakes/temp_home.hpp"
#include "history/commands.hpp"
#include "history/db.hpp"
#include "platform/file_dialogs.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::history::testing {

using namespace std::chrono_literals;

// 2025-03-15T12:00:00Z, a Saturday.
inline constexpr std::int64_t kNowMs = 1742040000000;

inline std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}
// created_at text in UTC, as the pipeline writes it.
inline std::string utc_text(std::int64_t ms) {
  return core::rfc3339::format_utc(core::rfc3339::Instant(std::chrono::milliseconds(ms)));
}
// Fractions of a day are allowed and cut to whole milliseconds. days_ago(40) is 1742040000000 -
// 3456000000 = 1738584000000, noon UTC on 2025-02-03.
inline std::string days_ago(double days) {
  return utc_text(kNowMs - static_cast<std::int64_t>(days * 86'400'000.0));
}

// Tests fill this with designated initializers, which C++ accepts only in declaration order, so
// moving a field can break callers.
struct EntryRow {
  std::string created_at = utc_text(kNowMs);
  std::string raw_text = "hello world";
  std::optional<std::string> polished_text{};
  std::optional<std::string> app_bundle_id{};
  std::optional<std::string> llm_provider{};
  std::optional<std::string> latency_ms_json{};
  std::optional<double> cost_usd{};
  std::optional<std::string> audio{};  // bytes
  std::optional<std::string> audio_format{};
  std::optional<std::int64_t> audio_ms{};
};

class HistoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<core::ManualClock>(at_ms(kNowMs));
    auto conn = db::open(home_.data_home() / "profile", *clock_);
    // Must come before the move below. A fatal failure in SetUp also makes gtest skip the test
    // body, which would otherwise dereference an empty history.
    ASSERT_TRUE(conn) << conn.error().message();
    queue_ = std::make_shared<sync::capture::ChangeQueue>();
    // The test's own lock: only a test that means to poisons it.
    (void)history_.with([&](std::optional<HistoryDb>& h) { h.emplace(HistoryDb{queue_, std::move(*conn)}); });
  }

  // The three stars unwrap the lock result, the guard and the optional. The guard is a temporary
  // that is gone on return, so a command run afterwards can take the lock itself.
  HistoryDb& h() { return ***history_.lock(); }
  sqlite::Connection& conn() { return h().conn; }
  void sync_off() { h().capture = nullptr; }
  void drop_history() {
    (void)history_.with([](std::optional<HistoryDb>& h) { h.reset(); });
  }

  std::int64_t insert(const EntryRow& r) {
    const sqlite::Blob audio = r.audio ? sqlite::Blob(r.audio->begin(), r.audio->end()) : sqlite::Blob();
    // A created_at that does not parse gets an id stamped 0, so tests can store texts such as
    // "yesterday". Absent audio is bound as NULL, not as an empty blob.
    const auto sync_id = core::rfc3339::parse(r.created_at)
                             ? vorbellix_sync::new_sync_id(history::db::sync_id_time(r.created_at, *clock_))
                             : vorbellix_sync::new_sync_id(0);
    auto ok = sqlite::execute(
        conn(),
        "INSERT INTO entries (created_at, raw_text, polished_text, app_bundle_id, llm_provider, latency_ms_json, "
        "cost_usd, audio, audio_format, audio_ms, sync_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        {r.created_at, r.raw_text, r.polished_text, r.app_bundle_id, r.llm_provider, r.latency_ms_json, r.cost_usd,
         r.audio ? sqlite::Arg(audio) : sqlite::Arg(nullptr), r.audio_format, r.audio_ms, *sync_id});
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(ok) << ok.error().message();
    return conn().last_insert_rowid();
  }
  std::string sync_id_of(std::string_view table, std::int64_t id) {
    // The table name is spliced in because SQL parameters cannot stand for identifiers. An error
    // or a missing value gives an empty string.
    auto v = sqlite::query_one(conn(), std::string("SELECT sync_id FROM ") + std::string(table) + " WHERE id = ?1",
                               {id}, [](const sqlite::Row& r) { return r.get<std::string>(0); });
    return v && *v ? **v : std::string();
  }
  std::int64_t count(std::string_view sql) {
    auto v = sqlite::query_one(conn(), sql, {}, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
    // -1 marks a failed query, a value no COUNT(*) can give.
    return v && *v ? **v : -1;
  }

  // The result points into the fixture and its callbacks capture this, so it must not outlive the
  // test. Each call returns a new object, which a test may change before use.
  commands::Services services() {
    commands::Services svc{history_};
    svc.zone = zone_;
    svc.clock = clock_;
    svc.settings = &settings_;
    svc.settings_changed = [this](const settings::Settings& s) {
      ++settings_saves_;
      last_saved_ = s;
    };
    svc.dialogs = &dialogs_;
    svc.paste = [this](const std::string& text) -> std::expected<void, std::string> {
      pasted_.push_back(text);
      return {};
    };
    return svc;
  }
  commands::Answer run(std::string_view name, const core::json::Json& args = core::json::Json::object()) {
    auto svc = services();
    return commands::invoke(svc, name, args);
  }

  std::vector<std::string> queued_keys() {
    std::vector<std::string> keys;
    // Reads the queue without emptying it; tests drain it with take_all.
    for (const auto& c : queue_->pending()) keys.push_back(c.key + (c.deletion() ? " deleted" : " changed"));
    return keys;
  }

  // Declared first and so destroyed last: the database in history_ closes while its folder still
  // exists.
  vorbellix::testing::TempHome home_;
  std::shared_ptr<core::ManualClock> clock_;
  // The local zone the commands count days in.
  std::shared_ptr<const core::TimeZone> zone_ = std::make_shared<core::FixedOffsetZone>(std::chrono::hours{2});
  HistoryLock history_{std::string(kHistoryLockName)};
  commands::SettingsLock settings_{"settings"};
  int settings_saves_ = 0;
  std::optional<settings::Settings> last_saved_;
  platform::headless::ScriptedFileDialogs dialogs_;
  std::vector<std::string> pasted_;
  sync::capture::Handle queue_;
};

}  // namespace vorbellix::history::testing
