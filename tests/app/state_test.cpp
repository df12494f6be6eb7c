/*
 * Checks the state that the app's parts share: its values when made, its registration with a
 * shell, and what its readers return in ordinary and failed cases. A state can be built alone from
 * settings, or handed to a headless shell by manage_state, after which app_state finds it through
 * that shell. Many fields sit behind locks, so the tests dereference the guard first and the value
 * second. An exception that unwinds past a held guard poisons its lock, and the readers then
 * answer with a fallback.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "core/time_zone.hpp"
#include "core/threads.hpp"
#include "fakes/temp_home.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {
namespace {

using namespace std::chrono_literals;

TEST(AppState, RightAfterSetUpEverythingIsAtItsStart) {
  settings::Settings loaded;
  // The default is true, so a false read back can only have come from the settings passed in.
  loaded.general.show_in_dock = false;
  AppState s(loaded);
  EXPECT_FALSE(settings_snapshot(s).general.show_in_dock) << "settings are the loaded ones";
  EXPECT_FALSE(s.models.download_cancel->load());
  EXPECT_EQ(pipeline::read_pipeline_state(s.dictation.pipeline), pipeline::PipelineState::Idle);
  EXPECT_EQ(s.dictation.warmup.state, 0);
  EXPECT_EQ((*s.press.output_duck.lock())->mode, audio::output::kNothingToRestore);
  EXPECT_EQ(**s.windows.snooze.lock(), tray::SnoozeState{});
  EXPECT_FALSE(**s.models.engine.lock());
  EXPECT_FALSE(**s.press.capture.lock());
  EXPECT_FALSE(**s.press.armed.lock());
  EXPECT_FALSE(**s.windows.hotkeys.lock());
  EXPECT_FALSE(**s.history.lock());
  EXPECT_EQ(**s.windows.app_handle.lock(), nullptr);
  EXPECT_TRUE((*s.dictation.routing_offers.lock())->empty());
  EXPECT_TRUE((*s.press.ahead_pieces.lock())->empty());
  EXPECT_EQ(**s.front.front_app.lock(), front_app::FrontApp{});
  for (const auto* counter : {&s.bar.hover_generation, &s.dictation.cancel_generation}) EXPECT_EQ(counter->load(), 0u);
  EXPECT_EQ(s.dictation.term_use_count.load(), 0u);
  for (const auto* flag : {&s.models.free_model_offer, &s.windows.bar_paused, &s.press.assistant_pending, &s.press.translate_pending,
                           &s.bar.hover_wanted, &s.press.hands_free, &s.front.suppressed_front, &s.bar.card_open})
    EXPECT_FALSE(flag->load());
  // The calendar clients before the set-up step read the state's secrets, whose waits the quit ends.
  const auto calendars = s.calendars.load();
  EXPECT_EQ(calendars->google.context.secrets, s.secrets);
  EXPECT_EQ(calendars->outlook.context.secrets, s.secrets);
}

// The clock is fixed when the state is made: every service the state makes on it keeps the one the
// dictation reads, and none can be left on another by a later swap.
TEST(AppState, EveryServiceMadeWithTheStateReadsItsClock) {
  // The inner parentheses make decltype yield an lvalue reference, so the trait asks about a plain
  // assignment to the member of a non-const state. Making the member assignable again would stop
  // this test from compiling.
  static_assert(!std::is_assignable_v<decltype((std::declval<AppState&>().clock)), std::shared_ptr<const core::Clock>>);
  const auto clock = std::make_shared<core::ManualClock>();
  // The clock is passed in and then compared by address, so a service that made a clock of its own
  // would fail even if both showed the same time.
  AppState s(settings::Settings{}, std::make_shared<secrets::SecretServiceStore>(), clock);
  const core::Clock* const expected = clock.get();
  EXPECT_EQ(s.clock.get(), expected);
  EXPECT_EQ(s.meetings.clock.get(), expected);
  EXPECT_EQ(s.meetings.db.clock.get(), expected);
  EXPECT_EQ(s.speech.local->cache.clock().get(), expected);
  EXPECT_EQ(&s.models.catalog_fetcher.clock(), expected);
  EXPECT_EQ(s.calendars.load()->clock.get(), expected);
}

// Likewise the local zone: the meetings and the calendar clients keep the one the dictation reads.
TEST(AppState, EveryServiceMadeWithTheStateReadsItsZone) {
  static_assert(
      !std::is_assignable_v<decltype((std::declval<AppState&>().zone)), std::shared_ptr<const core::TimeZone>>);
  AppState s(settings::Settings{});
  // Checked first because two null zones would compare equal and let the lines below pass without
  // proving anything.
  ASSERT_TRUE(s.zone);
  EXPECT_EQ(s.meetings.zone, s.zone);
  EXPECT_EQ(s.calendars.load()->zone, s.zone);
}

TEST(AppState, ASecondRegistrationKeepsTheFirst) {
  auto shell = testing::headless_shell();
  auto first = std::make_shared<AppState>(settings::Settings{});
  // A mark to tell the two states apart: a fresh one starts at 0, so reading 7 through the shell
  // means the first is still registered.
  first->dictation.cancel_generation = 7;
  EXPECT_TRUE(manage_state(*shell, first));
  auto second = std::make_shared<AppState>(settings::Settings{});
  EXPECT_FALSE(manage_state(*shell, second));
  EXPECT_EQ(&app_state(*shell), first.get());
  EXPECT_EQ(app_state(*shell).dictation.cancel_generation.load(), 7u);
  EXPECT_EQ(&pipeline::shared_state(*shell), static_cast<pipeline::SharedState*>(first.get()))
      << "the pipeline finds its part of the same state";
}

// The speech engines of a registered state read their keys through its account of the moment:
// the runtime stored in it now, none once the state is gone.
TEST(AppState, TheSpeechEnginesReadTheAccountOfTheMoment) {
  testing::TempHome home;
  auto shell = testing::headless_shell();
  auto state = std::make_shared<AppState>(settings::Settings{});
  ASSERT_TRUE(manage_state(*shell, state));
  // A copy of the source, kept beyond the state's life. The null at the end shows that holding it
  // does not keep the state or its runtime alive.
  const account::RuntimeSource keys = state->speech.keys;
  ASSERT_TRUE(keys);
  const auto first = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(),
                                                        std::make_shared<secrets::MemoryStore>());
  state->account.store(first);
  EXPECT_EQ(keys(), first);
  // Shares the first runtime's profile, so the comparison below rests on which object is returned,
  // not on what the profile says.
  const auto second = std::make_shared<account::Runtime>(first->profile, std::make_shared<secrets::MemoryStore>());
  state->account.store(second);
  EXPECT_EQ(keys(), second) << "read at each call, not kept from the first";
  EXPECT_EQ(account_source(state)(), second);
  // Both owners have to let go: the shell holds the registered state and the test holds another
  // reference. With either left, the state would still exist and the last call would return its
  // runtime.
  shell.reset();
  state.reset();
  EXPECT_EQ(keys(), nullptr);
}

// Whoever else keeps the state, the shell's teardown joins the long-lived threads (which hold the
// shell) before the shell goes.
TEST(AppState, TheShellsTeardownJoinsItsThreads) {
  auto shell = testing::headless_shell();
  auto state = std::make_shared<AppState>(settings::Settings{});
  ASSERT_TRUE(manage_state(*shell, state));
  std::atomic<bool> ended{false};
  // The worker sleeps for an hour unless its stop token is triggered, so a teardown that joined
  // without asking it to stop would hang here.
  state->workers.start({}, [&ended](std::stop_token stop) {
    (void)core::threads::sleep_for(stop, std::chrono::hours(1));
    ended = true;
  });
  shell.reset();
  // The flag is set after the sleep, so finding it true straight after the reset shows that the
  // thread was waited for. The test's own reference to the state lets the worker count be read
  // afterwards.
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(state->workers.size(), 0u);
}

TEST(AppStateDeathTest, FetchedBeforeRegistrationStopsTheProcess) {
  // This style runs the test program anew for the dying child instead of only forking, which
  // matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto shell = testing::headless_shell();
  EXPECT_EQ(try_app_state(*shell), nullptr);
  // The pattern is a regular expression, hence the escaped parentheses. The lookup above returns
  // null for the same unregistered shell, while this one ends the process.
  EXPECT_DEATH(app_state(*shell), "state\\(\\) called before manage\\(\\) for vorbellix_lib::AppState");
}

// Each block throws while a guard is alive, so unwinding poisons that lock. The reader called next
// must then return its fallback rather than throw or hand out the stored value.
TEST(AppState, CopyingReadersFallBackWhenTheirLockIsPoisoned) {
  settings::Settings loaded;
  loaded.general.show_in_dock = false;
  AppState s(loaded);
  try {
    auto g = s.settings.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(settings_snapshot(s).general.show_in_dock) << "the default settings";
  try {
    // A language is stored before the throw, so an empty hint shows that the value behind the
    // poisoned lock was passed over and not merely missing.
    auto g = s.front.front_app.lock();
    (*g)->input_language = "de";
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(language_hint(s), std::nullopt);
  try {
    auto g = s.dictation.pipeline.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(pipeline::read_pipeline_state(s.dictation.pipeline), pipeline::PipelineState::Error);
}

TEST(AppState, SnoozeCheck) {
  // Lies well past the clock's zero, so a default time point never equals a deadline in the table.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  struct Row {
    const char* name;
    tray::SnoozeState state;
    std::chrono::steady_clock::time_point now;
    bool snoozed;
    bool cleared;
  };
  // The deadline itself counts as over: with the end at t0 + 1min and now at t0 the bar is
  // snoozed, but with the end at t0 it is not, and the stored snooze is reset.
  const Row rows[] = {
      {"off", {}, t0, false, false},
      {"before the deadline", {tray::SnoozeState::Kind::Until, t0 + 1min}, t0, true, false},
      {"at the deadline", {tray::SnoozeState::Kind::Until, t0}, t0, false, true},
      {"until the next start", {tray::SnoozeState::Kind::UntilNextStart, {}}, t0, true, false},
  };
  for (const auto& r : rows) {
    AppState s(settings::Settings{});
    **s.windows.snooze.lock() = r.state;
    EXPECT_EQ(snooze_active(s, r.now), r.snoozed) << r.name;
    // Read after snooze_active, because that call is what clears an expired snooze. The "off" row
    // has nothing to clear but already equals the default, which the second half of the condition
    // allows for.
    EXPECT_EQ(**s.windows.snooze.lock() == tray::SnoozeState{}, r.cleared || r.state == tray::SnoozeState{}) << r.name;
  }
}

TEST(AppState, PublishingTheSettingsSavesThemAndAnnouncesTheChange) {
  testing::TempHome home;
  auto shell = testing::headless_shell();
  settings::Settings loaded;
  loaded.general.show_in_dock = false;
  auto state = std::make_shared<AppState>(loaded);
  **state->windows.app_handle.lock() = shell.get();
  // The hub needs its emit callback before the settings are published, or the event would not
  // reach the shell that records it.
  state->settings_hub.install(
      {.record = {}, .emit = [&](std::string_view e, const core::json::Json& p) { shell->emit(e, p); }});
  publish_settings(*state);
  // Takes the callback out again, since it refers to this test's local shell.
  state->settings_hub.install({});
  EXPECT_TRUE(std::filesystem::exists(home.app_dir() / "settings.json"));
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "settings://changed");
  EXPECT_EQ(events[0].payload, (core::json::Json{{"section", "all"}}));
}

}  // namespace
}  // namespace vorbellix::app
