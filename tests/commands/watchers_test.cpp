// The bar cursor and front-application watchers, one pass at a time, on a headless shell with the
// `hud` window turned into a panel.
#include "commands/watchers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "platform/plugins/panel_install.hpp"
#include "platform/plugins/panels.hpp"

namespace vorbellix::commands {
namespace {

using core::log::Level;
using platform::ScreenPoint;
using platform::ScreenRect;
using Code = CursorProbe::Code;

// The frame grows by 3 points on each side, edges included: x from 97 to 303, y from 47 to 93. The
// offsets are still taken from the ungrown frame, with dx counted from its left edge and dy
// downwards from its top. Mouse (303, 47) gives 303 - 100 = 203 and 90 - 47 = 43, and a pointer in
// the slop beyond the left or top edge gets a negative offset.
TEST(CursorProbeAnswer, TheBarWithItsSlop) {
  const ScreenRect bar{100, 50, 200, 40};  // left 100, bottom 50, top 90
  struct Row {
    const char* name;
    ScreenPoint mouse;
    CursorProbe answer;
  };
  const Row rows[] = {
      {"inside", {150, 70}, {Code::Over, 50, 20}},
      {"exactly 3 points left of the frame", {97, 70}, {Code::Over, -3, 20}},
      {"just past the slop on the left", {96.9, 70}, {Code::Away, -3.1, 20}},
      {"on the grown top edge", {120, 93}, {Code::Over, 20, -3}},
      {"on the grown right and bottom corner", {303, 47}, {Code::Over, 203, 43}},
      {"below", {150, 46}, {Code::Away, 50, 44}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CursorProbe got = probe_from(bar, r.mouse);
    EXPECT_EQ(got.code, r.answer.code);
    // 96.9 - 100 is not exactly -3.1 in binary floating point, so the offsets are compared with a
    // tolerance.
    EXPECT_NEAR(got.dx, r.answer.dx, 1e-9);
    EXPECT_NEAR(got.dy, r.answer.dy, 1e-9);
  }
  EXPECT_EQ(cursor_payload({Code::Over, 1.5, -3}).dump(), "[1.5,-3.0]");
  // JSON has no NaN or infinity; both coordinates must turn into null so that the payload stays
  // parseable.
  EXPECT_EQ(cursor_payload({Code::Over, std::nan(""), INFINITY}).dump(), "[null,null]");
}

class CursorWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = vorbellix::testing::headless_shell(
        [](platform::ShellBuilder& b) { b.plugin(std::make_unique<platform::plugins::PanelPlugin>()); });
    shell->run({});
  }
  // Kept out of SetUp so that a test can run passes before there is a panel. The frame can only be
  // set once the conversion has made the panel that the label finds.
  void make_bar(ScreenRect frame) {
    platform::PanelSpec spec;
    spec.label = "hud";
    ASSERT_TRUE(platform::plugins::convert_to_panel(*shell, spec, ""));
    ASSERT_TRUE(platform::plugins::panel_by_label(*shell, "hud")->set_frame(frame));
  }
  // Built anew for each pass, so a probe_hook replaced between two passes counts from the next
  // one. The idle flag is read through the fixture at the moment the pass asks for it.
  CursorWatchServices services() {
    return CursorWatchServices{
        .app = *shell,
        .pipeline_idle = [this] { return idle; },
        .hover = [this](bool over) { hovers.push_back(over); },
        .probe = probe_hook,
    };
  }
  void pass() {
    auto svc = services();
    cursor_watch_pass(svc, state);
  }
  std::vector<std::string> cursor_events() {
    std::vector<std::string> out;
    for (const auto& e : shell->events())
      if (e.event == kCursorEvent) out.push_back(e.text);
    return out;
  }
  std::shared_ptr<platform::headless::HeadlessShell> shell;
  bool idle = true;
  std::vector<bool> hovers;
  // By default the probe runs directly on the test's thread, with no hop through a main loop.
  // Tests swap it to play a hop that failed or an answer without a bar.
  std::function<core::Result<CursorProbe>()> probe_hook = [this]() -> core::Result<CursorProbe> {
    return probe_hud_cursor(*shell);
  };
  // Outlives the single pass: its over flag is what lets a pass tell entering and leaving from
  // staying.
  CursorWatchState state;
};

TEST_F(CursorWatch, ReportsThePointerOverTheIdleBar) {
  make_bar({100, 50, 200, 40});
  core::log::Capture cap;
  shell->set_mouse_location(ScreenPoint{150, 70});
  pass();
  pass();
  // Every pass while over the bar sends the position; entering is told once.
  EXPECT_EQ(cursor_events(), (std::vector<std::string>{"[50.0,20.0]", "[50.0,20.0]"}));
  EXPECT_EQ(hovers, std::vector<bool>{true});
  EXPECT_TRUE(cap.contains(Level::Info, "bar hover: entered"));

  // A dictation starts: no probing, no events, and the bar hears that the pointer left.
  idle = false;
  // The first busy pass lowers the flag and reports the leave; the second finds it already down,
  // so hovers gains one entry, not two.
  pass();
  pass();
  EXPECT_EQ(cursor_events().size(), 2u);
  EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
  EXPECT_TRUE(cap.contains(Level::Info, "bar hover: left"));

  idle = true;
  // The busy pipeline has already lowered the flag, so an Away answer is no change now and must
  // not report a second leave.
  shell->set_mouse_location(ScreenPoint{600, 600});
  pass();
  EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
  // x = 97 is the outermost point that still counts as over, so the bar is entered again and the
  // event carries 97 - 100 = -3.
  shell->set_mouse_location(ScreenPoint{97, 70});
  pass();
  ASSERT_FALSE(cursor_events().empty());
  EXPECT_EQ(cursor_events().back(), "[-3.0,20.0]");
  shell->set_mouse_location(ScreenPoint{600, 600});
  pass();
  EXPECT_EQ(hovers, (std::vector<bool>{true, false, true, false}));
}

TEST_F(CursorWatch, NoBarAndFailedHopsKeepTheFlag) {
  // No panel yet: nothing is probed into events.
  shell->set_mouse_location(ScreenPoint{150, 70});
  // The pointer already stands where the bar will appear, so the pass after make_bar enters it
  // without a move.
  pass();
  EXPECT_TRUE(cursor_events().empty());
  EXPECT_FALSE(state.over);

  make_bar({100, 50, 200, 40});
  pass();
  ASSERT_TRUE(state.over);
  core::log::Capture cap;
  // A failed probe says nothing about where the pointer is. The pass logs the message as an error
  // and leaves the flag up, so the bar is not told of a leave that may not have happened.
  probe_hook = []() -> core::Result<CursorProbe> { return core::fail("the main thread did not answer within 5s"); };
  pass();
  EXPECT_TRUE(state.over);
  EXPECT_TRUE(cap.contains(Level::Error, "the main thread did not answer within 5s"));
  // A default-made CursorProbe is also what probing a shell without the panel returns. Unlike
  // Away, it does not lower the flag.
  probe_hook = []() -> core::Result<CursorProbe> { return CursorProbe{}; };
  pass();
  EXPECT_TRUE(state.over);
  EXPECT_EQ(hovers, std::vector<bool>{true});
}

TEST(CursorWatchHop, WithoutAMainLoopTheHopSaysSo) {
  auto shell = vorbellix::testing::headless_shell();
  // The next test creates the process-wide loop and leaves it in place, so this one has to run
  // before it; in any other order it can only be skipped.
  if (core::MainLoop::get()) GTEST_SKIP() << "a main loop runs in this process";
  std::optional<core::Result<CursorProbe>> got;
  // The call needs a thread of its own, because on the main thread the probe runs at once and no
  // hop takes place. The join comes before got is read, so the optional needs no lock.
  std::thread([&] { got = probe_on_main(*shell); }).join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "could not reach the main thread: the main loop is not running");
}

TEST(CursorWatchHop, AStopEndsTheWaitForABusyMainThread) {
  auto shell = vorbellix::testing::headless_shell();
  // The loop exists but nobody runs it: the main thread is busy, as when quit joins the watcher.
  if (!core::MainLoop::get()) core::MainLoop::init();
  std::optional<core::Result<CursorProbe>> timed_out, stopped;
  // An empty stop token can never be triggered, so only the 100 ms limit can end this wait.
  std::thread([&] { timed_out = probe_on_main(*shell, {}, std::chrono::milliseconds(100)); }).join();
  ASSERT_FALSE(*timed_out);
  EXPECT_EQ(timed_out->error().message(), core::main_timeout_text(std::chrono::milliseconds(100)));
  std::stop_source source;
  const auto began = std::chrono::steady_clock::now();
  std::thread waiter([&] { stopped = probe_on_main(*shell, source.get_token()); });
  // Gives the waiter time to be blocked in its wait before the stop arrives. The 2 s bound below
  // is far above these 50 ms to leave room for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  source.request_stop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  ASSERT_FALSE(*stopped);
  // The probes left queued find their waits gone and do nothing.
  core::MainLoop::get()->iterate();
  // On the main thread the probe runs at once.
  EXPECT_EQ(probe_on_main(*shell).value(), CursorProbe{});
}

// ---- the front-application watcher ------------------------------------------------------------------

class FrontAppWatch : public ::testing::Test {
 protected:
  // suppression_flag is tied to the fixture's atomic, so tests read what the pass stored. Both
  // callbacks write into one list, which makes their order checkable as well as their number.
  FrontAppWatchServices services() {
    return FrontAppWatchServices{
        .suppressed_apps = [this] { return listed; },
        .front_bundle_id = [this] { return front; },
        .pipeline_idle = [this] { return idle; },
        .suppression_flag = flag,
        .pause_shortcuts = [this](bool paused) { steps.push_back(paused ? "pause" : "resume"); },
        .refresh_bar = [this] { steps.push_back("refresh"); },
    };
  }
  void pass() {
    auto svc = services();
    front_app_watch_pass(svc, state);
  }
  std::vector<std::string> listed;
  // Empty stands for a front application that could not be named; the log then speaks of an
  // unknown app.
  std::optional<std::string> front;
  bool idle = true;
  std::atomic<bool> flag{false};
  std::vector<std::string> steps;
  // Carries the last applied suppression from pass to pass; a refresh follows only when that
  // changes.
  FrontAppWatchState state;
};

// With an empty list and nothing suppressed, even the repeated resume is left out.
TEST_F(FrontAppWatch, NothingListedNothingDone) {
  front = "org.gnome.Terminal";
  pass();
  EXPECT_TRUE(steps.empty());
}

TEST_F(FrontAppWatch, ASuppressedAppHoldsTheBarAndShortcuts) {
  listed = {"org.keepassxc.KeePassXC"};
  front = "org.gnome.Terminal";
  pass();
  // Unchanged: the flag and the resume are repeated, no refresh.
  EXPECT_EQ(steps, std::vector<std::string>{"resume"});

  core::log::Capture cap;
  steps.clear();
  front = "org.keepassxc.KeePassXC";
  pass();
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(steps, (std::vector<std::string>{"pause", "refresh"}));
  EXPECT_TRUE(cap.contains(Level::Info, "staying out of org.keepassxc.KeePassXC: bar down, shortcuts passed through"));

  // Case matters.
  steps.clear();
  front = "org.keepassxc.keepassxc";
  pass();
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(steps, (std::vector<std::string>{"resume", "refresh"}));
  EXPECT_TRUE(cap.contains(Level::Info, "org.keepassxc.keepassxc in front: bar and shortcuts back"));

  // With the list emptied while suppressed, the watcher still brings both back once.
  front = "org.keepassxc.KeePassXC";
  // Suppresses again first, so that the emptied list meets a watcher that still has something to
  // undo.
  pass();
  listed.clear();
  front.reset();
  steps.clear();
  pass();
  EXPECT_EQ(steps, (std::vector<std::string>{"resume", "refresh"}));
  EXPECT_TRUE(cap.contains(Level::Info, "an unknown app in front: bar and shortcuts back"));
  steps.clear();
  // Once both are back, the empty list leads to no calls again.
  pass();
  EXPECT_TRUE(steps.empty());
}

TEST_F(FrontAppWatch, AChangeWaitsForTheIdlePipeline) {
  listed = {"org.keepassxc.KeePassXC"};
  front = "org.keepassxc.KeePassXC";
  // While busy, the pass neither applies the change nor remembers it as seen. The first idle pass
  // therefore still finds a difference and does the full pause and refresh.
  idle = false;
  pass();
  pass();
  EXPECT_FALSE(flag.load());
  EXPECT_TRUE(steps.empty());
  idle = true;
  pass();
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(steps, (std::vector<std::string>{"pause", "refresh"}));
}

}  // namespace
}  // namespace vorbellix::commands
