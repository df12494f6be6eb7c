#include "app/setup_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/shell_fixture.hpp"
#include "account/profiles.hpp"
#include "account/session.hpp"
#include "app/state.hpp"
#include "audio/feedback.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/panels.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {
namespace {

using namespace std::chrono_literals;
using core::log::Level;

std::shared_ptr<platform::headless::HeadlessShell> built_shell(std::vector<std::string> launch_args = {},
                                                              platform::SetupHook hook = {}) {
  platform::headless::HeadlessShellBuilder builder(launch_args);
  builder.plugin(std::make_unique<platform::plugins::DeepLinkPlugin>(launch_args));
  builder.plugin(std::make_unique<platform::plugins::PanelPlugin>());
  if (hook) builder.setup(std::move(hook));
  auto shell = builder.build_headless(assets::shell_config(testing::real_context()));
  if (!shell) throw std::runtime_error(shell.error().message());
  return *shell;
}

// The shell records the order: each step announces itself as an event before it runs, beside the
// events the real steps send.
class SetUpOrder : public ::testing::Test {
 protected:
  void TearDown() override {
    set_setup_steps(std::nullopt);
    sync::hub::install({});
    // The real account step turns the process's account state on; later tests start signed out.
    account::install_context(std::make_shared<account::Context>());
  }
  testing::TempHome home_;
};

TEST_F(SetUpOrder, TheShellRecordsEveryStepInItsPlace) {
  const SetupSteps real = default_setup_steps();
  auto step = [](std::string name, std::function<void(platform::Shell&)> body = {}) {
    return [name, body](platform::Shell& app) {
      EXPECT_NE(try_app_state(app), nullptr) << name << " runs after AppState is registered";
      app.emit("setup://step", core::json::Json(name));
      if (body) body(app);
    };
  };
  set_setup_steps(SetupSteps{
      .report_startup = step("reports", real.report_startup),
      .restore_account = step("account", real.restore_account),
      .listen_for_links = step("deep links", real.listen_for_links),
      .start_keychain_takeover = step("keychain takeover"),
      .prepare_sounds = step("sounds", real.prepare_sounds),
      .start_model_threads = step("model threads"),
      .watch_memory_pressure = step("memory pressure"),
      .meeting_tasks = step("meetings", real.meeting_tasks),
      .background_tasks = step("background tasks"),
  });
  auto shell = built_shell({}, setup_app);
  core::log::Capture cap;
  shell->run({});

  // The periodic account refresh, started by the account step, sends its own view later from its
  // task; only the account step's own notice has a place in the order.
  account::context().tasks.stop_all();
  std::vector<std::string> recorded;
  bool account_seen = false;
  for (const auto& e : shell->events()) {
    if (e.event == "setup://step") recorded.push_back(e.payload.get<std::string>());
    else if (e.event != account::kChangedEvent || !std::exchange(account_seen, true)) recorded.push_back(e.event);
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"reports", "account", "account://changed", "deep links",
                                                "keychain takeover", "sounds", "model threads", "memory pressure",
                                                "settings://changed", "meetings", "background tasks"}));
  EXPECT_TRUE(shell->tray()) << "the menu-bar item is installed with the window chrome";
  EXPECT_TRUE(cap.contains(Level::Info, "running as profile " + account::profiles::running_profile().id));
}

TEST_F(SetUpOrder, ASecondRunKeepsTheFirstStateAndRunsEveryStepAgain) {
  int runs = 0;
  auto count = [&runs](platform::Shell&) { ++runs; };
  set_setup_steps(SetupSteps{count, count, count, count, count, count, count, count, count});
  auto shell = built_shell();
  shell->run({});
  setup_app(*shell);
  AppState* first = &app_state(*shell);
  setup_app(*shell);
  EXPECT_EQ(&app_state(*shell), first);
  EXPECT_EQ(runs, 18);
}

TEST(AccountRestore, TheAccountsSwitchDecidesTheFirstView) {
  struct Case {
    const char* name;
    bool enabled;
  };
  for (const Case& c : {Case{"accounts off", false}, Case{"accounts on, nobody signed in", true}}) {
    SCOPED_TRACE(c.name);
    auto shell = built_shell();
    settings::Settings s;
    s.account.enabled = c.enabled;
    manage_state(*shell, std::make_shared<AppState>(s));
    restore_account_session(*shell);
    account::context().tasks.stop_all();
    std::vector<core::json::Json> changed;
    for (const auto& e : shell->events())
      if (e.event == account::kChangedEvent) changed.push_back(e.payload);
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(changed[0]["enabled"], c.enabled);
    EXPECT_EQ(changed[0]["status"]["state"], "signed_out");
    account::install_context(std::make_shared<account::Context>());
  }
}

TEST(DeepLinks, LaunchLinksAreHandledInOrderAndLaterOnesThroughTheListener) {
  auto shell = built_shell({"vorbellix://auth?code=1", "--toggle", "vorbellix://open/settings"});
  std::vector<std::string> handled;
  DeepLinkHandlers handlers{
      [&](platform::Shell&, const core::json::Json& payload) { handled.push_back("event " + payload.dump()); },
      [&](platform::Shell&, const std::string& url) { handled.push_back(url); }};
  listen_for_deep_links(*shell, handlers);
  shell->emit(platform::plugins::kNewUrlEvent, core::json::Json::array({"vorbellix://later"}));
  EXPECT_EQ(handled, (std::vector<std::string>{"vorbellix://auth?code=1", "vorbellix://open/settings",
                                               R"(event ["vorbellix://later"])"}));
}

struct CountingPlayer final : audio::feedback::Player {
  int stops = 0;
  void set_volume(float) override {}
  void rewind() override {}
  bool play() override { return true; }
  void set_looping(bool) override {}
  void stop() override { ++stops; }
};

TEST(FeedbackSounds, AMissingSoundsFolderStillLoadsThePlayers) {
  auto shell = built_shell();
  settings::Settings s;
  s.general.sounds.theme = "chime";
  manage_state(*shell, std::make_shared<AppState>(s));
  auto before = std::make_shared<CountingPlayer>();
  **audio::feedback::players().lock() = audio::feedback::PlayerCache{"hush", before, nullptr, nullptr};
  **audio::feedback::sounds_dir().lock() = "/somewhere/else";
  prepare_feedback_sounds(*shell);
  EXPECT_EQ(**audio::feedback::sounds_dir().lock(), std::nullopt);
  EXPECT_EQ((*audio::feedback::players().lock())->theme, "chime");
  EXPECT_EQ(before->stops, 1) << "the players cached before are released";
}

TEST(KeepAwakeReaper, TheFirstCheckComesSixtySecondsAfterSetUp) {
  std::vector<std::chrono::milliseconds> sleeps;
  run_keep_awake_reaper([&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    return sleeps.size() < 3;
  });
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{60s, 60s, 60s}));
}

TEST(KeepAwakeReaper, ThePlayerStopsOnlyOnceItsDeadlineHasPassed) {
  auto clock = std::make_shared<core::ManualClock>();
  core::set_clock(clock);
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline_in;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"deadline ahead", 1ms, false},
      {"deadline reached", 0ms, true},
      {"no deadline", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto player = std::make_shared<CountingPlayer>();
    std::optional<std::chrono::steady_clock::time_point> at;
    if (c.deadline_in) at = clock->steady() + *c.deadline_in;
    **audio::feedback::keep_awake().lock() = audio::feedback::KeepAwake{player, at};
    reap_keep_awake();
    EXPECT_EQ(player->stops, c.stopped ? 1 : 0);
    auto k = audio::feedback::keep_awake().lock();
    EXPECT_EQ((*k)->player == nullptr, c.stopped);
    EXPECT_EQ((*k)->stop_at.has_value(), c.deadline_in && !c.stopped);
  }
  core::set_clock(std::make_shared<core::SystemClock>());
}

}  // namespace
}  // namespace vorbellix::app
