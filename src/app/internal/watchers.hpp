#pragma once
// The bar cursor and front-application watchers over the application state.
#include "commands/watchers.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

// The pipeline state, the hover hook and the shell's pointer and `hud` frame read on the main thread.
commands::CursorWatchServices cursor_watch_services(platform::Shell& app);
// The settings' suppressed applications, the front application, the bar's suppression flag, the
// hotkey service's pause and the bar refresh.
commands::FrontAppWatchServices front_app_watch_services(platform::Shell& app);

// The event a page sends while a shortcut control listens for a new combination, with the payload
// {"capturing": true|false}. The shortcuts are paused meanwhile: the keyboard grabs would otherwise
// take a combination that is already bound away from the page and fire its action.
inline constexpr std::string_view kShortcutCaptureEvent = "shortcuts://capturing";
// Listens for it: true pauses every shortcut, false resumes them unless the front-application
// watcher keeps them paused for the application in front.
void listen_for_shortcut_capture(platform::Shell& app);

}  // namespace vorbellix::app
