#include "app/internal/background_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/timer.hpp"
#include "fakes/temp_home.hpp"
#include "sync/engine/engine.hpp"

namespace vorbellix::app {
namespace {

using namespace std::chrono_literals;
using core::log::Level;

// Gives fixed answers: a successful enable or disable does not alter what is_enabled reports. The
// call list is borrowed, so it must outlive the object.
class FakeLaunchAtLogin final : public LaunchAtLogin {
 public:
  FakeLaunchAtLogin(core::Result<bool> state, core::Status change, std::vector<std::string>* calls)
      : state_(std::move(state)), change_(std::move(change)), calls_(calls) {}
  core::Result<bool> is_enabled() override {
    calls_->push_back("query");
    return state_;
  }
  core::Status enable() override {
    calls_->push_back("enable");
    return change_;
  }
  core::Status disable() override {
    calls_->push_back("disable");
    return change_;
  }

 private:
  core::Result<bool> state_;
  core::Status change_;
  std::vector<std::string>* calls_;
};

TEST(LaunchAtLogin, TheSettingWins) {
  struct Case {
    const char* name;
    bool wanted;
    core::Result<bool> system;
    core::Status change;
    std::vector<std::string> calls;
    std::optional<std::string> warning;
  };
  // The system is asked first and switched only if its answer differs from the setting. A failed
  // query ends the attempt, since there is no known state to compare with, and both kinds of
  // failure produce the same warning prefix.
  const std::vector<Case> cases = {
      {"on while the system does not launch it", true, false, {}, {"query", "enable"}, {}},
      {"off while the system launches it", false, true, {}, {"query", "disable"}, {}},
      {"equal states ask only", true, true, {}, {"query"}, {}},
      {"a failing query", true, core::fail("no autostart folder"), {}, {"query"},
       "could not reconcile launch at login: no autostart folder"},
      {"a failing switch", false, true, core::fail("read-only file system"), {"query", "disable"},
       "could not reconcile launch at login: read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    FakeLaunchAtLogin m(c.system, c.change, &calls);
    core::log::Capture cap;
    reconcile_launch_at_login(m, c.wanted);
    EXPECT_EQ(calls, c.calls);
    if (c.warning) EXPECT_TRUE(cap.contains(Level::Warn, *c.warning));
    else EXPECT_TRUE(cap.records().empty());
  }
}

// Records the order in which the tail calls its services; tasks and delays run on a manual timer.
class Tail : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = testing::headless_shell();
    // The state must be in the shell before the tail starts, because the services and tests look
    // it up through app_state.
    manage_state(*shell_, std::make_shared<AppState>(settings_));
  }
  void note(std::string s) {
    // The lock is shared with the watcher's thread, which writes its own fields under the same
    // mutex.
    std::lock_guard<std::mutex> l(m_);
    order_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> l(m_);
    return order_;
  }
  // The permission watcher runs on a thread of its own.
  bool wait_for_watcher() {
    // The condition is tested under the lock before sleeping, so a watcher that ran before this
    // call is still noticed. The result is false after five seconds, or if the watcher ran on the
    // test's own thread.
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, 5s, [&] { return watcher_ran_; }) && watcher_thread_ != std::this_thread::get_id();
  }

  struct Engine final : sync::engine::SyncEngine {
    bool has_sync_store() const override { return false; }
    std::size_t flush_queued_changes(std::string_view) override { return 0; }
  };

  // The callbacks capture the fixture, so they must not run after it is gone. The argument is the
  // answer the accessibility check will give.
  BackgroundServices recording(bool accessibility) {
    BackgroundServices s;
    s.calendar_task = [this](platform::Shell&) { note("calendar"); };
    s.launch_at_login = [this](platform::Shell&) -> std::unique_ptr<LaunchAtLogin> {
      note("launch at login");
      return std::make_unique<FakeLaunchAtLogin>(false, core::Status{}, &login_calls_);
    };
    s.history = [this](platform::Shell&) { note("history"); };
    s.make_sync_engine = [this](platform::Shell&) {
      note("sync engine");
      return std::make_shared<Engine>();
    };
    s.start_sync = [this](std::shared_ptr<sync::engine::SyncEngine> e) {
      // Comparing with the published engine makes a start on any other instance appear under a
      // different name in the recorded order.
      note(e == app_state(*shell_).sync_engine.engine() ? "start sync" : "start sync on another engine");
    };
    s.watch_accessibility = [this, accessibility](platform::Shell&) {
      note("accessibility");
      return accessibility;
    };
    s.prompt_accessibility_trust = [this](platform::Shell&) { note("prompt"); };
    s.watch_permissions = [this](platform::Shell&) -> std::function<void(std::stop_token)> {
      // Records a flag and the thread id instead of adding to the order, because its position
      // among the other steps depends on thread scheduling.
      return [this](std::stop_token) {
        std::lock_guard<std::mutex> l(m_);
        watcher_ran_ = true;
        watcher_thread_ = std::this_thread::get_id();
        cv_.notify_all();
      };
    };
    s.update_check = [this](platform::Shell&) { note("update check"); };
    // Work handed to this timer stays pending until a test calls advance.
    s.timer = timer_;
    return s;
  }

  settings::Settings settings_;
  std::shared_ptr<core::ManualTimer> timer_ = std::make_shared<core::ManualTimer>();
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
  std::vector<std::string> login_calls_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  bool watcher_ran_ = false;
  std::thread::id watcher_thread_;
};

TEST_F(Tail, StartsEverythingInOrderWithoutWaitingForTheTasks) {
  core::log::Capture cap;
  start_background_tasks(*shell_, recording(true));
  ASSERT_TRUE(wait_for_watcher());
  EXPECT_EQ(order(), (std::vector<std::string>{"calendar", "launch at login", "history", "sync engine",
                                               "accessibility", "update check"}))
      << "the start-sync task waits for the runtime";
  // The fake reports that the system does not launch the app, so reaching "enable" shows that the
  // default settings ask for it.
  EXPECT_EQ(login_calls_, (std::vector<std::string>{"query", "enable"}));
  // Advancing by zero runs what is already due without moving the clock. The start of the sync
  // thus comes last, although its engine was made fourth.
  timer_->advance(0ms);
  EXPECT_EQ(order().back(), "start sync");
  EXPECT_FALSE(cap.contains(Level::Warn, "no accessibility grant yet; asking for it"));
}

TEST_F(Tail, WithoutAccessibilityOneWarningAndOneRequest) {
  core::log::Capture cap;
  start_background_tasks(*shell_, recording(false));
  ASSERT_TRUE(wait_for_watcher());
  const auto got = order();
  const auto at = std::find(got.begin(), got.end(), "accessibility");
  // These two checks guard the read of the element after "accessibility", which would be past the
  // end if nothing followed. The request must come directly after the check, not merely somewhere
  // later.
  ASSERT_NE(at, got.end());
  ASSERT_NE(at + 1, got.end());
  EXPECT_EQ(*(at + 1), "prompt");
  EXPECT_EQ(std::count(got.begin(), got.end(), "prompt"), 1);
  auto warnings = 0;
  for (const auto& r : cap.records())
    if (r.message == "no accessibility grant yet; asking for it" && r.level == Level::Warn) ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST_F(Tail, AnEngineAlreadyPublishedKeepsItsPlaceAndNothingStarts) {
  auto first = std::make_shared<Engine>();
  // Publishing beforehand occupies the slot, so the engine the tail makes is turned away and must
  // not be started.
  ASSERT_TRUE(app_state(*shell_).sync_engine.publish(first));
  start_background_tasks(*shell_, recording(true));
  ASSERT_TRUE(wait_for_watcher());
  timer_->advance(0ms);
  EXPECT_EQ(app_state(*shell_).sync_engine.engine(), first);
  const auto got = order();
  // The prefix matches both names the recorder can write, so starting either engine would be
  // counted.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& s) { return s.starts_with("start sync"); }), 0);
}

TEST_F(Tail, AnUnusableHistoryLeavesTheRestRunning) {
  vorbellix::testing::TempHome home;
  // A file where the profile folder should be: history.sqlite cannot be made.
  vorbellix::testing::write_text(home.app_dir(), "not a folder");
  auto services = recording(true);
  services.history = [this](platform::Shell& app) {
    note("history");
    open_history(app_state(app));
  };
  core::log::Capture cap;
  start_background_tasks(*shell_, services);
  ASSERT_TRUE(wait_for_watcher());
  bool unavailable = false;
  for (const auto& r : cap.records())
    if (r.level == Level::Error && r.message.starts_with("history unavailable: ")) unavailable = true;
  EXPECT_TRUE(unavailable);
  // The outer dereference reaches the value behind the lock and the inner one the connection slot,
  // which must still be empty.
  EXPECT_FALSE(**app_state(*shell_).history.lock());
  EXPECT_EQ(order(), (std::vector<std::string>{"calendar", "launch at login", "history", "sync engine",
                                               "accessibility", "update check"}));
}

TEST_F(Tail, TheSyncEngineSendsToTheAddressTheSettingsHoldNow) {
  // The guard lives only for this if statement, so the settings are unlocked again before the
  // transport reads them.
  if (auto g = app_state(*shell_).settings.lock()) (*g)->account.api_base_url = "https://first.example.com";
  auto made = default_background_services().make_sync_engine(*shell_);
  // The qualified name is needed because the fixture's own Engine hides it here. The cast also
  // confirms that the default services build the real engine, whose transport is inspected next.
  auto engine = std::dynamic_pointer_cast<sync::engine::Engine>(made);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->transport.client()->base, "https://first.example.com");
  // An import or a settings patch changes the address while the engine runs.
  if (auto g = app_state(*shell_).settings.lock()) (*g)->account.api_base_url = "https://second.example.com/";
  // The client is asked for again because each one reflects the settings at the time of the call;
  // one obtained earlier is not expected to change. The trailing slash of the new address is
  // dropped from its base.
  const auto client = engine->transport.client();
  EXPECT_EQ(client->base, "https://second.example.com");
  EXPECT_FALSE(client->refusal);
}

TEST(History, TheOpenConnectionEndsUpInAppState) {
  vorbellix::testing::TempHome home;
  AppState state{settings::Settings{}};
  core::log::Capture cap;
  open_history(state);
  EXPECT_TRUE(**state.history.lock());
  EXPECT_TRUE(std::filesystem::exists(home.app_dir() / "history.sqlite"));
  // The ranking step runs on a new, empty history as well and reports zero terms.
  EXPECT_TRUE(cap.contains(Level::Info, "dictionary terms ranked by use (0 counted)"));
}

}  // namespace
}  // namespace vorbellix::app
