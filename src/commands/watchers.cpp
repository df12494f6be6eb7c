/*
 * Polls in two loops, each a sleep followed by one pass, and turns what it reads into events only
 * when something changed. The cursor pass hops to the main thread for the pointer and bar
 * positions, sends the offset while the pointer is over, and calls the hover hook on entering and
 * leaving. The front-application pass compares the front bundle identifier with the suppressed
 * list and drives the flag, the shortcuts and the bar. Each loop owns the state that its passes
 * compare against.
 */
#include "commands/watchers.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "platform/plugins/panels.hpp"

namespace vorbellix::commands {

namespace {

constexpr std::string_view kWatchTarget = "vorbellix_lib::commands::watchers";
constexpr std::string_view kMainTarget = "vorbellix_lib";
constexpr std::string_view kHudLabel = "hud";

core::json::OrderedJson finite_or_null(double v) {
  return std::isfinite(v) ? core::json::OrderedJson(v) : core::json::OrderedJson(nullptr);
}

// Guarded by `over`, so the busy and the away paths can both call it on every pass and the hook
// still hears one leave per enter.
void leave_bar(CursorWatchServices& svc, CursorWatchState& state) {
  if (!state.over) return;
  core::log::info(kWatchTarget, "bar hover: {}", "left");
  if (svc.hover) svc.hover(false);
  state.over = false;
}

}  // namespace

// The slop is inclusive: a frame at x 100, 200 wide, takes pointers from 97 to 303, so `dx` can be
// as low as -3 while over.
CursorProbe probe_from(const platform::ScreenRect& frame, const platform::ScreenPoint& mouse) {
  const bool over = frame.x - kBarSlop <= mouse.x && mouse.x <= frame.x + frame.width + kBarSlop &&
                    frame.y - kBarSlop <= mouse.y && mouse.y <= frame.y + frame.height + kBarSlop;
  // Flips y to run down from the top edge: frame y 50, height 40 and pointer y 80 give 90 - 80 =
  // 10.
  return CursorProbe{over ? CursorProbe::Code::Over : CursorProbe::Code::Away, mouse.x - frame.x,
                     (frame.y + frame.height) - mouse.y};
}

CursorProbe probe_hud_cursor(platform::Shell& app) {
  if (!app.has_window(kHudLabel)) return {};
  const auto panel = platform::plugins::panel_by_label(app, kHudLabel);
  if (!panel) return {};
  const auto frame = panel->frame();
  if (!frame) return {};
  const auto mouse = app.mouse_location();
  // Unlike NoBar, Away makes the pass end a hover in progress.
  if (!mouse) return CursorProbe{CursorProbe::Code::Away, 0, 0};
  return probe_from(*frame, *mouse);
}

core::json::OrderedJson cursor_payload(const CursorProbe& probe) {
  core::json::OrderedJson out = core::json::OrderedJson::array();
  out.push_back(finite_or_null(probe.dx));
  out.push_back(finite_or_null(probe.dy));
  return out;
}

core::Result<CursorProbe> probe_on_main(platform::Shell& app, std::stop_token stop, std::chrono::milliseconds limit) {
  // Waiting here for a posted probe would block the very loop that has to run it.
  if (core::is_main_thread()) return probe_hud_cursor(app);
  auto* loop = core::MainLoop::get();
  if (!loop) return core::fail("could not reach the main thread: the main loop is not running");
  // The posted probe owns what it touches: the answer slot is shared and the shell is reached
  // through its ref, so a probe that runs after this wait gave up changes nothing here.
  struct Slot {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<CursorProbe> answer;
    // Set under `m` when the waiter gives up; a probe that has not started by then returns without
    // touching the shell.
    bool dropped = false;
  };
  auto slot = std::make_shared<Slot>();
  loop->post([slot, shell = app.ref()] {
    {
      std::lock_guard l(slot->m);
      if (slot->dropped) return;
    }
    CursorProbe answer;
    // With the shell gone the answer stays NoBar, and the waiter is still woken.
    if (const auto use = shell.lock()) answer = probe_hud_cursor(*use);
    std::lock_guard l(slot->m);
    slot->answer = answer;
    slot->cv.notify_all();
  });
  std::unique_lock l(slot->m);
  // Returns the predicate's value, so an answer already in the slot wins over a stop or timeout;
  // false means one of those two.
  const bool answered = slot->cv.wait_for(l, stop, limit, [&] { return slot->answer.has_value(); });
  if (answered) return *slot->answer;
  slot->dropped = true;
  if (stop.stop_requested()) return core::fail("the bar cursor watcher is stopping");
  return core::fail(core::main_timeout_text(limit));
}

void cursor_watch_pass(CursorWatchServices& svc, CursorWatchState& state) {
  // No probing and no events while a dictation runs.
  if (!svc.pipeline_idle || !svc.pipeline_idle()) {
    leave_bar(svc, state);
    return;
  }
  const auto probe = svc.probe ? svc.probe() : probe_on_main(svc.app, svc.stop);
  // Checked before the error, so a wait ended by quitting is not logged as a failure.
  if (svc.stop.stop_requested()) return;
  if (!probe) {
    core::log::error(kMainTarget, "{}", probe.error().message());
    return;
  }
  switch (probe->code) {
    case CursorProbe::Code::NoBar:
      return;
    case CursorProbe::Code::Over:
      // Sent on every pass while over, whereas the hook below hears only the first.
      svc.app.emit(kCursorEvent, cursor_payload(*probe));
      if (!state.over) {
        core::log::info(kWatchTarget, "bar hover: {}", "entered");
        if (svc.hover) svc.hover(true);
        state.over = true;
      }
      return;
    case CursorProbe::Code::Away:
      leave_bar(svc, state);
      return;
  }
}

void track_hud_cursor(CursorWatchServices& svc, const WatchSleep& sleep) {
  CursorWatchState state;
  while (sleep(kCursorPeriod)) cursor_watch_pass(svc, state);
}

void front_app_watch_pass(FrontAppWatchServices& svc, FrontAppWatchState& state) {
  const auto listed = svc.suppressed_apps ? svc.suppressed_apps() : std::vector<std::string>{};
  // An emptied list must still go on while suppression is up, so that it gets lifted.
  if (listed.empty() && !state.suppressed) return;
  const auto front = svc.front_bundle_id ? svc.front_bundle_id() : std::nullopt;
  const bool suppressed = front && std::find(listed.begin(), listed.end(), *front) != listed.end();
  const auto apply = [&] {
    svc.suppression_flag.store(suppressed, std::memory_order_release);
    if (svc.pause_shortcuts) svc.pause_shortcuts(suppressed);
  };
  // Applied again even without a change or while busy, so a pause that failed to send is repeated
  // a period later.
  if (suppressed == state.suppressed) {
    apply();
    return;
  }
  // Never in the middle of a dictation: a later pass applies the change.
  if (!svc.pipeline_idle || !svc.pipeline_idle()) return;
  // The flag has to be set before the bar refresh, which reads it.
  apply();
  const std::string who = front ? *front : std::string("an unknown app");
  if (suppressed) {
    core::log::info(kWatchTarget, "staying out of {}: bar down, shortcuts passed through", who);
  } else {
    core::log::info(kWatchTarget, "{} in front: bar and shortcuts back", who);
  }
  if (svc.refresh_bar) svc.refresh_bar();
  // Recorded only once applied: a change met while busy returns earlier, so the next pass still
  // sees the difference.
  state.suppressed = suppressed;
}

void watch_front_app(FrontAppWatchServices& svc, const WatchSleep& sleep) {
  FrontAppWatchState state;
  while (sleep(kFrontAppPeriod)) front_app_watch_pass(svc, state);
}

}  // namespace vorbellix::commands
