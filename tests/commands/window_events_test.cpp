/*
 * Drives the main window's event hook on a headless shell, with a fake sync engine and a clock
 * moved by hand. A focus event reaches the engine through the slot, which tests fill only after
 * the shell runs, so the time without an engine can be checked too. An accepted focus makes a full
 * sync due and wakes the engine's timer, at most once in 60 s. Closing the main window only hides
 * it. The last test calls the scheduling function directly, without a shell.
 */
#include "commands/window_events.hpp"

#include <gtest/gtest.h>

#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "pipeline/shared_state.hpp"
#include "sync/engine.hpp"

namespace vorbellix::commands {
namespace {

using namespace std::chrono_literals;

// Replaces only the store check, the flush and the timer. The schedule comes from the base class,
// so tests inspect the same due times that the code under test writes.
class FakeEngine final : public sync::engine::SyncEngine {
 public:
  bool store = true;
  int wakes = 0;
  bool has_sync_store() const override { return store; }
  std::size_t flush_queued_changes(std::string_view) override { return 0; }
  void wake_timer() override { ++wakes; }
};

class MainWindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = vorbellix::testing::headless_shell(
        [](platform::ShellBuilder& b) { b.on_window_event(on_main_window_event); });
    shell_->state().manage(slot_);
    ASSERT_TRUE(pipeline::manage_shared_state(*shell_, state_));
    shell_->run({});
  }
  std::shared_ptr<FakeEngine> publish() {
    auto e = std::make_shared<FakeEngine>();
    slot_->publish(e);
    return e;
  }

  // Declared before state_, whose initializer takes it: members are initialized in the order of
  // declaration.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<pipeline::SharedState> state_ = std::make_shared<pipeline::SharedState>(settings::Settings{}, clock_);
  std::shared_ptr<sync::engine::EngineSlot> slot_ = std::make_shared<sync::engine::EngineSlot>();
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

TEST_F(MainWindowEvents, FocusAsksForSyncAtMostOncePerInterval) {
  auto engine = publish();
  struct Step {
    const char* name;
    std::chrono::seconds after;  // since the step before
    int wakes;                   // in total afterwards
  };
  // The interval runs from the last accepted focus, not from a refused one: the focus at 61 s
  // counts although another came at 30 s. The next is refused at 120 s, 59 s after that, and
  // accepted at 121 s.
  const Step steps[] = {
      {"first focus", 0s, 1},
      {"30 s later", 30s, 1},
      {"61 s after the first", 31s, 2},
      {"just under the interval again", 59s, 2},
      {"the full interval", 1s, 3},
  };
  const auto first = clock_->steady();
  for (const auto& s : steps) {
    clock_->advance(s.after);
    shell_->focus_window("main");
    EXPECT_EQ(engine->wakes, s.wakes) << s.name;
  }
  auto schedule = engine->schedule().lock();
  ASSERT_TRUE(schedule);
  EXPECT_EQ((*schedule)->full_due, first) << "an earlier due time stays";
}

TEST_F(MainWindowEvents, FocusWithSyncOffRecordsTheCheckButWakesNothing) {
  auto engine = publish();
  // The focus time is stored even though nothing is woken, so switching sync on 30 s later does
  // not open a new interval.
  engine->store = false;
  shell_->focus_window("main");
  EXPECT_EQ(engine->wakes, 0);
  engine->store = true;
  clock_->advance(30s);
  shell_->focus_window("main");
  EXPECT_EQ(engine->wakes, 0) << "the check of 30 s ago counts";
}

TEST_F(MainWindowEvents, OtherWindowsAndNoEngineDoNothing) {
  shell_->focus_window("main");  // no engine yet
  auto engine = publish();
  shell_->focus_window("hud");
  shell_->focus_window("scratchpad");
  EXPECT_EQ(engine->wakes, 0);
  // The focus that came before the engine left no trace in it, and neither did the other windows.
  EXPECT_FALSE((*engine->schedule().lock())->last_focus_check);
}

TEST_F(MainWindowEvents, ClosingMainHidesItAndLeavesThePanelsAlone) {
  shell_->request_close("main");
  EXPECT_TRUE(shell_->window("main").has_value());
  // value_or(true) makes a missing answer fail the check instead of passing as hidden.
  EXPECT_FALSE(shell_->is_visible("main").value_or(true));
  EXPECT_EQ(shell_->exit_code(), std::nullopt);
  shell_->request_close("scratchpad");
  EXPECT_FALSE(shell_->window("scratchpad").has_value()) << "the hook does not keep other windows";
}

// Covers the three cases: an unset due time becomes now, one 5 s in the past stays, and one 10 s
// ahead is pulled back to now. Each call wakes the timer, even the one that leaves the time alone,
// hence 3.
TEST(WithLockedFlag, FullDueTimeBecomesNowUnlessEarlier) {
  auto clock = std::make_shared<core::ManualClock>();
  FakeEngine e;
  sync::engine::with_locked_flag(e, clock->steady());
  EXPECT_EQ((*e.schedule().lock())->full_due, clock->steady());
  const auto first = clock->steady();
  clock->advance(5s);
  sync::engine::with_locked_flag(e, clock->steady());
  EXPECT_EQ((*e.schedule().lock())->full_due, first);
  (*e.schedule().lock())->full_due = clock->steady() + 10s;
  sync::engine::with_locked_flag(e, clock->steady());
  EXPECT_EQ((*e.schedule().lock())->full_due, clock->steady());
  EXPECT_EQ(e.wakes, 3);
}

}  // namespace
}  // namespace vorbellix::commands
