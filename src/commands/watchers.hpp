#pragma once
// The two watcher threads that the set-up step starts with the panels, for the life of the process:
//
// - the bar cursor watcher: every 60 ms, while the pipeline is idle, the main thread reads the
//   pointer and the `hud` panel's frame; while the pointer is over the bar the bar's page gets
//   "hud://cursor" [dx, dy], and entering and leaving go to the hover hook;
// - the front-application watcher: every 400 ms, while some application is listed as suppressed
//   (or one was in front), it pauses the shortcuts and keeps the bar down while such an application
//   is in front, and brings both back when another comes to the front; a change waits for the
//   pipeline to be idle.
//
// Each pass is a function of its own over injected services, so tests drive passes one at a time;
// the loops only add the sleep. The watchers' own flags live in their state objects and are touched
// by the watcher thread alone.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "platform/shell.hpp"

namespace vorbellix::commands {

inline constexpr std::string_view kCursorEvent = "hud://cursor";
inline constexpr std::chrono::milliseconds kCursorPeriod{60};
inline constexpr std::chrono::milliseconds kFrontAppPeriod{400};
// The bar counts as under the pointer this far outside its frame.
inline constexpr double kBarSlop = 3.0;

// ---- the bar cursor watcher -------------------------------------------------------------------------

// The main thread's answer: where the pointer is against the bar.
struct CursorProbe {
  enum class Code { Away = 0, Over = 1, NoBar = 2 };
  Code code = Code::NoBar;
  double dx = 0;  // from the bar's top-left corner, x to the right
  double dy = 0;  // y downwards
  bool operator==(const CursorProbe&) const = default;
};

// The answer for a bar frame and a pointer, both in bottom-left screen points.
CursorProbe probe_from(const platform::ScreenRect& frame, const platform::ScreenPoint& mouse);

// Reads the `hud` panel's frame and the pointer; main thread only. No `hud` window, or one whose
// frame cannot be read, answers NoBar; a pointer that cannot be read counts as away.
CursorProbe probe_hud_cursor(platform::Shell& app);

// The payload [dx, dy]; a number that is not finite is written as null.
core::json::OrderedJson cursor_payload(const CursorProbe& probe);

struct CursorWatchServices {
  platform::Shell& app;
  // Whether the dictation pipeline is idle (a poisoned lock counts as busy).
  std::function<bool()> pipeline_idle;
  // The hover hook: the pointer entered (true) or left (false) the bar.
  std::function<void(bool over)> hover;
  // Runs the probe on the main thread and waits at most 5 s; the error is logged as it stands.
  // Empty: probe_on_main with `stop`.
  std::function<core::Result<CursorProbe>()> probe;
  // The watcher thread's stop: a hop in progress gives up at once when it is requested.
  std::stop_token stop = {};
};

struct CursorWatchState {
  bool over = false;  // the pointer was over the bar at the last probe
};

// One pass after the sleep.
void cursor_watch_pass(CursorWatchServices& svc, CursorWatchState& state);

// The probe hop as the application runs it: no main loop reads as "could not reach the main
// thread: …", no answer within 5 s as "the main thread did not answer within 5s". A stop requested
// while it waits ends the wait (the posted probe then does nothing), so quitting, which joins the
// watcher on the main thread, never waits for a probe the main thread cannot run.
[[nodiscard]] core::Result<CursorProbe> probe_on_main(platform::Shell& app, std::stop_token stop = {},
                                                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The loop: sleeps 60 ms, then a pass, until `sleep` answers false.
using WatchSleep = std::function<bool(std::chrono::milliseconds)>;
void track_hud_cursor(CursorWatchServices& svc, const WatchSleep& sleep);

// ---- the front-application watcher ------------------------------------------------------------------

struct FrontAppWatchServices {
  // The `suppressed_apps` of the settings, read afresh on every pass.
  std::function<std::vector<std::string>()> suppressed_apps;
  // The front application's bundle identifier; none when it has none or nothing is in front.
  std::function<std::optional<std::string>()> front_bundle_id;
  std::function<bool()> pipeline_idle;
  // The bar refresh reads this flag and keeps the bar down while it is up.
  std::atomic<bool>& suppression_flag;
  // Pauses (true) or resumes the shortcuts when the hotkey service runs; a failed send is ignored.
  std::function<void(bool paused)> pause_shortcuts;
  // Refreshes the bar in the look the application state calls for.
  std::function<void()> refresh_bar;
};

struct FrontAppWatchState {
  bool suppressed = false;
};

// One pass after the sleep.
void front_app_watch_pass(FrontAppWatchServices& svc, FrontAppWatchState& state);

// The loop: sleeps 400 ms, then a pass, until `sleep` answers false.
void watch_front_app(FrontAppWatchServices& svc, const WatchSleep& sleep);

}  // namespace vorbellix::commands
