/*
 * Checks application set-up on a headless shell: the order in which the steps run, and what the
 * report, account, deep-link, feedback-sound and keep-awake code does when called alone. The order
 * tests pass a SetupSteps table of wrapped, counting or empty steps to setup_app_with_output and
 * then look at the shell's events, its log lines or its AppState. Account restoring reads the
 * secret store on a worker and posts the answer to the main thread, so those tests turn the main
 * loop until account::kChangedEvent shows up or 30 seconds pass. They then join the workers and
 * stop the account tasks. GatedStore holds a read open so that a test can look at the state in
 * between.
 */
#include "app/internal/setup_steps.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/internal/account_hooks.hpp"
#include "app/internal/setup.hpp"
#include "app/shell_fixture.hpp"
#include "account/profiles.hpp"
#include "account/session.hpp"
#include "app/run_events.hpp"
#include "app/state.hpp"
#include "audio/feedback.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "fakes/temp_home.hpp"
#include "launcher/startup.hpp"
#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/panels.hpp"
#include "secrets/store.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {
namespace {

using namespace std::chrono_literals;
using core::log::Level;

// What the launch hands to the shell it starts: the account runtime of the profile the files name,
// with the secret store it opened.
std::shared_ptr<account::Runtime> launch_account_runtime(
    std::shared_ptr<secrets::SecretStore> store = std::make_shared<secrets::SecretServiceStore>()) {
  return std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), std::move(store));
}

// The launch arguments go both to the builder and to the deep-link plugin. A failed build throws,
// which gtest reports as a failure of the test, so callers can use the returned shell without a
// null check.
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
  // SetUp runs after the members are constructed, so the temporary home is already in place when
  // the profile is resolved.
  void SetUp() override { launched_ = launch_account_runtime(); }
  testing::TempHome home_;
  // Made for each case, so the account state the real account step turns on never reaches the next.
  std::shared_ptr<account::Runtime> launched_;
};

TEST_F(SetUpOrder, TheShellRecordsEveryStepInItsPlace) {
  // The real steps are taken once and wrapped below, so what runs is the application's own code
  // with an announcement in front of it.
  const SetupSteps real = default_setup_steps();
  auto step = [](std::string name, std::function<void(platform::Shell&)> body = {}) {
    // Both captures are copies, because the returned function is kept in the table and runs long
    // after step() and its parameters are gone.
    return [name, body](platform::Shell& app) {
      EXPECT_NE(try_app_state(app), nullptr) << name << " runs after AppState is registered";
      app.emit("setup://step", core::json::Json(name));
      if (body) body(app);
    };
  };
  // A step given without a real body only announces itself: keychain takeover, model threads,
  // memory pressure and background tasks hold their place in the order, but their real work does
  // not run here.
  const SetupSteps steps{
      .report_startup = step("reports", real.report_startup),
      .restore_account = step("account", real.restore_account),
      .listen_for_links = step("deep links", real.listen_for_links),
      .start_keychain_takeover = step("keychain takeover"),
      .prepare_sounds = step("sounds", real.prepare_sounds),
      .start_model_threads = step("model threads"),
      .watch_memory_pressure = step("memory pressure"),
      .meeting_tasks = step("meetings", real.meeting_tasks),
      .background_tasks = step("background tasks"),
  };
  // The hook captures the table by reference, so the table has to outlive the run of the shell;
  // both are locals of this test.
  auto shell =
      built_shell({}, [this, &steps](platform::Shell& app) { setup_app_with_output(app, launched_, nullptr, steps); });
  auto& loop = core::MainLoop::init();
  // Capturing has to begin before run(), or the profile line checked at the end would already have
  // gone by.
  core::log::Capture cap;
  shell->run({});

  // With accounts on, the account step's notice comes once the kept session has been read off the
  // main thread, so after set-up has returned. The periodic account refresh, started then, sends
  // its own view later from its task; only the account step's own notice has a place in the order.
  auto account_notices = [&] {
    std::size_t n = 0;
    for (const auto& e : shell->events()) n += e.event == account::kChangedEvent;
    return n;
  };
  // No turn of the main loop has been made by the test since run() returned, so a notice found
  // here would mean that set-up itself had waited for the session read.
  EXPECT_EQ(account_notices(), 0u) << "set-up does not wait for the secret store";
  // The deadline only bounds a failing run: the loop below stops at the first notice, and a
  // timeout shows up as a missing last entry in the recorded order.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (account_notices() == 0 && std::chrono::steady_clock::now() < give_up) loop.iterate(false);
  // Workers are joined and the account tasks stopped before the events are read for the
  // comparison, since the periodic refresh could otherwise go on sending views.
  app_state(*shell).workers.join();
  app_state(*shell).account.load()->tasks.stop_all();
  std::vector<std::string> recorded;
  bool account_seen = false;
  for (const auto& e : shell->events()) {
    if (e.event == "setup://step") recorded.push_back(e.payload.get<std::string>());
    else if (e.event != account::kChangedEvent || !std::exchange(account_seen, true)) recorded.push_back(e.event);
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"reports", "account", "deep links", "keychain takeover", "sounds",
                                                "model threads", "memory pressure", "settings://changed", "meetings",
                                                "background tasks", "account://changed"}));
  EXPECT_TRUE(shell->tray()) << "the menu-bar item is installed with the window chrome";
  EXPECT_TRUE(cap.contains(Level::Info, "running as profile " + launched_->profile.id));
}

// What main's data-folder steps did reaches the report step through the shell the launch built.
TEST_F(SetUpOrder, TheReportStepLogsWhatTheLaunchHandedToTheShell) {
  using launcher::startup::Handoff;
  using launcher::startup::LegacyMove;
  // The figures mirror the first case below: LegacyMove{"u_1", 3} gives the 3 entries moved into
  // u_1, and Migration{true, 1, 0, 0} gives the four fields of the last line in order.
  const std::vector<std::string> lines = {
      "took over Quenderbrook's data directory (com.brindlet.quenderbrook)",
      "moved 3 personal entries into the profile u_1",
      "profiles: Migration { created_index: true, moved_dirs: 1, failed_dirs: 0, removed_dirs: 0 }",
  };
  struct Case {
    const char* name;
    std::optional<Handoff> handoff;
    bool logged;
  };
  // The second and third cases differ in what the shell holds: a Handoff with nothing in it,
  // against no Handoff at all. The step has to cope with both.
  const std::vector<Case> cases = {
      {"a handed-over report is logged",
       Handoff{true, LegacyMove{"u_1", 3}, account::profiles::Migration{true, 1, 0, 0}}, true},
      {"an empty report logs nothing", Handoff{}, false},
      {"a shell without a report logs nothing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = built_shell();
    if (c.handoff) shell->state().manage(std::make_shared<Handoff>(*c.handoff));
    core::log::Capture cap;
    // The step is called directly on a shell for which no AppState was registered, so it has to
    // find the report in the shell's managed state alone.
    default_setup_steps().report_startup(*shell);
    // One expectation serves both directions: where nothing should be logged, all three lines must
    // be absent.
    for (const auto& line : lines) EXPECT_EQ(cap.contains(Level::Info, line), c.logged) << line;
  }
}

TEST_F(SetUpOrder, ASecondRunKeepsTheFirstStateAndRunsEveryStepAgain) {
  int runs = 0;
  auto count = [&runs](platform::Shell&) { ++runs; };
  // Filled by position, one entry for each of the nine steps; a step added to SetupSteps needs
  // another entry here and a new total below.
  const SetupSteps steps{count, count, count, count, count, count, count, count, count};
  auto shell = built_shell();
  shell->run({});
  setup_app_with_output(*shell, launched_, nullptr, steps);
  // The address is kept rather than a copy, so the comparison after the second run tells whether
  // the state object itself was replaced.
  AppState* first = &app_state(*shell);
  setup_app_with_output(*shell, launched_, nullptr, steps);
  EXPECT_EQ(&app_state(*shell), first);
  // Nine steps in each of two runs: 9 * 2 = 18.
  EXPECT_EQ(runs, 18);
}

TEST_F(SetUpOrder, AFreshHomeChoosesASpeechModelThisBuildCanRun) {
  auto none = [](platform::Shell&) {};
  // With the steps all empty, the model choice checked below can only come from
  // setup_app_with_output itself.
  const SetupSteps steps{none, none, none, none, none, none, none, none, none};
  auto shell = built_shell();
  shell->run({});
  setup_app_with_output(*shell, launched_, nullptr, steps);
  // Pins the contrast: a default-constructed Settings names another model, so the value expected
  // on the next line shows that set-up made a choice and did not just keep the default.
  EXPECT_EQ(settings::Settings{}.stt.active_model, "whisper-large-v3-turbo") << "the settings' own default";
  EXPECT_EQ(settings_snapshot(app_state(*shell)).stt.active_model, "parakeet-tdt-0.6b-v3");
}

// The state is built with the runtime the launch handed over; the account step replaces it once
// with one of the same profile and secret store that has the application's hooks.
TEST_F(SetUpOrder, TheStateHoldsTheLaunchRuntimeUntilTheAccountStepReplacesIt) {
  auto none = [](platform::Shell&) {};
  // The account step is empty too, so the launch runtime is still in the state at the first check;
  // the replacement is then made by hand.
  const SetupSteps steps{none, none, none, none, none, none, none, none, none};
  auto shell = built_shell();
  shell->run({});
  setup_app_with_output(*shell, launched_, nullptr, steps);
  auto& state = app_state(*shell);
  EXPECT_EQ(state.account.load(), launched_);
  EXPECT_EQ(state.secrets, launched_->secrets);

  // The runtime object is new, but it must share the secret store, profile id and clock with what
  // was there before. A second store or clock would split the state the application works on.
  install_account_runtime(*shell);
  const auto hooked = state.account.load();
  ASSERT_NE(hooked, nullptr);
  EXPECT_NE(hooked, launched_);
  EXPECT_EQ(hooked->secrets, launched_->secrets);
  EXPECT_EQ(hooked->profile.id, launched_->profile.id);
  EXPECT_EQ(hooked->clock, state.clock);
  EXPECT_TRUE(hooked->hooks.restart) << "the application's hooks";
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
    auto state = std::make_shared<AppState>(s, launch_account_runtime());
    manage_state(*shell, state);
    auto& loop = core::MainLoop::init();
    restore_account_session(*shell);
    // The scan starts from the first event on each pass. The loop ends as soon as something is
    // found, so no event is collected in two passes.
    std::vector<core::json::Json> changed;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (changed.empty() && std::chrono::steady_clock::now() < give_up) {
      loop.iterate(false);
      for (const auto& e : shell->events())
        if (e.event == account::kChangedEvent) changed.push_back(e.payload);
    }
    state->workers.join();
    state->account.load()->tasks.stop_all();
    ASSERT_FALSE(changed.empty());
    // Only the first view is judged, since the refresh may add others. With accounts off a view is
    // sent as well, with enabled false and the same signed_out state.
    EXPECT_EQ(changed[0]["enabled"], c.enabled);
    EXPECT_EQ(changed[0]["status"]["state"], "signed_out");
  }
}

// A secret store whose reads wait until the test lets them go, as a locked keyring holds them
// until its dialog is answered. It counts the calls that reach it on the main thread.
class GatedStore final : public secrets::SecretStore {
 public:
  // Public so that a test can seed or inspect the contents without passing the gate or raising the
  // counters.
  secrets::MemoryStore inner;

  // Announces itself as parked, then waits for release() or cancel_waits(). An open gate wins over
  // a cancel, so a read after both still reaches the inner store; a cancel or a timeout with the
  // gate shut gives a "cancelled" failure.
  core::Result<std::optional<std::string>, secrets::StoreFailure> read(const std::string& service,
                                                                      const std::string& name) override {
    note();
    std::unique_lock<std::mutex> l(m_);
    ++parked_;
    cv_.notify_all();
    // Bounded only so that a broken build fails instead of hanging.
    cv_.wait_for(l, std::chrono::seconds(30), [this] { return open_ || cancelled_; });
    if (!open_) return std::unexpected(secrets::StoreFailure{"cancelled"});
    // The mutex guards only the gate, so it is given up before the inner store is asked.
    l.unlock();
    return inner.read(service, name);
  }
  // The flag stays set: later reads fail at once as well, unless the gate is open.
  void cancel_waits() override {
    std::lock_guard<std::mutex> l(m_);
    cancelled_ = true;
    cv_.notify_all();
  }
  core::Result<void, secrets::StoreFailure> write(const std::string& service, const std::string& name,
                                                  const std::string& secret) override {
    note();
    ++writes_;
    return inner.write(service, name, secret);
  }
  core::Result<void, secrets::StoreFailure> remove(const std::string& service, const std::string& name) override {
    note();
    return inner.remove(service, name);
  }
  std::vector<std::string> list_names(const std::string& service) override {
    note();
    return inner.list_names(service);
  }

  // parked_ is never lowered, so this also succeeds if the read has already moved on; false means
  // that no read arrived within 30 seconds.
  bool wait_parked() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [this] { return parked_ > 0; });
  }
  // Opens the gate for good. Called before the first read, it makes the store answer without
  // waiting.
  void release() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  int main_thread_calls() const { return main_calls_.load(); }
  int writes() const { return writes_.load(); }

 private:
  // Called first in each store operation, ahead of the gate, so a read on the main thread is
  // counted even if it then has to wait.
  void note() {
    if (core::is_main_thread()) ++main_calls_;
  }
  // Guards parked_, open_ and cancelled_. The two counters are atomic because they are raised and
  // read without it.
  std::mutex m_;
  std::condition_variable cv_;
  int parked_ = 0;
  bool open_ = false;
  bool cancelled_ = false;
  std::atomic<int> main_calls_{0};
  std::atomic<int> writes_{0};
};

// A first start: no session item, nobody signed in, a keyring that answers at once. The account
// view sent from the main thread must not be what first reads the store, and nothing may be
// written to it (a first write to a keyring nobody set up makes the daemon ask for a password).
TEST(AccountRestore, AFirstStartNeitherReadsTheStoreOnTheMainThreadNorWritesToIt) {
  struct Case {
    const char* name;
    bool with_user_id;
  };
  auto& loop = core::MainLoop::init();
  for (const Case& c : {Case{"no account in the settings", false}, Case{"an account without a session item", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    auto store = std::make_shared<GatedStore>();
    store->release();
    auto shell = built_shell();
    settings::Settings s;
    s.account.enabled = true;
    // A user id with an empty store stands for an account whose session item is gone; it must end
    // signed out, just like no account.
    if (c.with_user_id) {
      s.account.user_id = "u1";
      s.account.email = "a@example.com";
    }
    auto state = std::make_shared<AppState>(s, launch_account_runtime(store));
    manage_state(*shell, state);

    restore_account_session(*shell);
    std::vector<std::string> changed;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (changed.empty() && std::chrono::steady_clock::now() < give_up) {
      loop.iterate(false);
      for (const auto& e : shell->events())
        if (e.event == account::kChangedEvent) changed.push_back(e.text);
    }
    // The launch's own view comes first; the refresh of the other profiles, which the launch starts
    // on a task thread, may have sent its own by the time the loop looks.
    ASSERT_FALSE(changed.empty());
    EXPECT_TRUE(changed[0].starts_with(R"({"enabled":true,"status":{"state":"signed_out"},"role":null,)")) << changed[0];
    EXPECT_EQ(store->main_thread_calls(), 0);
    EXPECT_EQ(store->writes(), 0);
    EXPECT_EQ(store->inner.size(), 0u);

    state->workers.join();
    state->account.load()->tasks.stop_all();
  }
}

TEST(AccountRestore, AKeptSessionIsReadOffTheMainThreadAndLandsOnItUnlessQuitCameFirst) {
  struct Case {
    const char* name;
    bool quit_while_waiting;
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {"the answer lands on the main thread", false, true},
      {"a quit while the store waits cuts the wait short, drops the answer and joins the worker", true, false},
  };
  auto& loop = core::MainLoop::init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    auto store = std::make_shared<GatedStore>();
    // Unscoped, so it is found whether or not the running profile is scoped.
    ASSERT_TRUE(store->inner.write("com.brindlet.vorbellix", "account", R"({"access":"a","refresh":"r"})"));
    auto shell = built_shell();
    settings::Settings s;
    s.account.enabled = true;
    s.account.user_id = "u1";
    s.account.email = "a@example.com";
    auto state = std::make_shared<AppState>(s, launch_account_runtime(store));
    manage_state(*shell, state);

    restore_account_session(*shell);
    // Reaching this line already shows that the read is on another thread: on the main thread,
    // restore_account_session would have been held at the gate.
    ASSERT_TRUE(store->wait_parked()) << "the kept session is being read";
    EXPECT_TRUE(account::accounts_enabled(*state->account.load())) << "launch links are judged by the flag at once";
    // The gate is still shut, so the enabled flag has been set ahead of the session, and nobody
    // counts as signed in yet.
    EXPECT_FALSE(account::is_signed_in(*state->account.load()));

    // Quitting lets the waiting read go and joins its worker; the store never answers.
    if (c.quit_while_waiting) exit_cleanup(*shell, real_exit_waits());
    else store->release();
    auto changed = [&] {
      std::vector<core::json::Json> out;
      for (const auto& e : shell->events())
        if (e.event == account::kChangedEvent) out.push_back(e.payload);
      return out;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // After a quit there is no event to wait for. Fifty passes of the loop give an answer that was
    // wrongly posted the chance to land and be noticed.
    if (c.quit_while_waiting) {
      for (int i = 0; i < 50; ++i) loop.iterate(false);
    } else {
      while (changed().empty() && std::chrono::steady_clock::now() < give_up) loop.iterate(false);
    }

    EXPECT_EQ(account::is_signed_in(*state->account.load()), c.signed_in);
    const auto views = changed();
    if (c.signed_in) {
      ASSERT_EQ(views.size(), 1u) << "account://changed is sent once, with what was read";
      EXPECT_EQ(views[0]["status"]["state"], "signed_in");
    } else {
      EXPECT_TRUE(views.empty());
    }
    EXPECT_EQ(store->main_thread_calls(), 0);

    state->workers.join();
    state->account.load()->tasks.stop_all();
  }
}

TEST(DeepLinks, LaunchLinksAreHandledInOrderAndLaterOnesThroughTheListener) {
  // The middle argument is not a link and must not reach either handler.
  auto shell = built_shell({"vorbellix://auth?code=1", "--toggle", "vorbellix://open/settings"});
  std::vector<std::string> handled;
  DeepLinkHandlers handlers{
      [&](platform::Shell&, const core::json::Json& payload) { handled.push_back("event " + payload.dump()); },
      [&](platform::Shell&, const std::string& url) { handled.push_back(url); }};
  listen_for_deep_links(*shell, handlers);
  // A later link arrives as an event whose payload is an array of URLs, so it goes to the first
  // handler, while launch links go to the second as plain strings, one per call.
  shell->emit(platform::plugins::kNewUrlEvent, core::json::Json::array({"vorbellix://later"}));
  EXPECT_EQ(handled, (std::vector<std::string>{"vorbellix://auth?code=1", "vorbellix://open/settings",
                                               R"(event ["vorbellix://later"])"}));
}

// Plays nothing and counts stop() calls, which is how the tests below see that a player was let
// go.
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
  auto& feedback = *app_state(*shell).feedback;
  // The cache and the folder are seeded with values that differ from the expected ones, so the
  // checks prove that both were replaced and not merely left alone.
  auto before = std::make_shared<CountingPlayer>();
  **feedback.players.lock() = audio::feedback::PlayerCache{"hush", before, nullptr, nullptr};
  **feedback.sounds_dir.lock() = "/somewhere/else";
  prepare_feedback_sounds(*shell);
  EXPECT_EQ(**feedback.sounds_dir.lock(), std::nullopt);
  EXPECT_EQ((*feedback.players.lock())->theme, "chime");
  EXPECT_EQ(before->stops, 1) << "the players cached before are released";
}

TEST(KeepAwakeReaper, TheFirstCheckComesSixtySecondsAfterSetUp) {
  std::vector<std::chrono::milliseconds> sleeps;
  run_keep_awake_reaper(
      [&](std::chrono::milliseconds d) {
        // Stands in for sleeping: it records the wait and returns true twice, then false at the
        // third call, which ends the reaper. Three recorded waits of 60 s therefore include the
        // one before the first check.
        sleeps.push_back(d);
        return sleeps.size() < 3;
      },
      std::make_shared<audio::feedback::FeedbackState>(), std::make_shared<core::ManualClock>());
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{60s, 60s, 60s}));
}

TEST(KeepAwakeReaper, ThePlayerStopsOnlyOnceItsDeadlineHasPassed) {
  auto clock = std::make_shared<core::ManualClock>();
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
    audio::feedback::FeedbackState feedback;
    auto player = std::make_shared<CountingPlayer>();
    std::optional<std::chrono::steady_clock::time_point> at;
    // The manual clock is not advanced, so 1 ms lies ahead and 0 ms is exactly now. The second
    // case fixes the boundary: a deadline equal to the current time counts as reached.
    if (c.deadline_in) at = clock->steady() + *c.deadline_in;
    **feedback.keep_awake.lock() = audio::feedback::KeepAwake{player, at};
    reap_keep_awake(feedback, *clock);
    EXPECT_EQ(player->stops, c.stopped ? 1 : 0);
    auto k = feedback.keep_awake.lock();
    EXPECT_EQ((*k)->player == nullptr, c.stopped);
    // A reaped entry loses its deadline along with its player. Only the 1 ms case keeps one: for 0
    // ms the player was stopped, and the last case never had a deadline.
    EXPECT_EQ((*k)->stop_at.has_value(), c.deadline_in && !c.stopped);
  }
}

}  // namespace
}  // namespace vorbellix::app
