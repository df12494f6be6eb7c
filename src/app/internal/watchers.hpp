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

}  // namespace vorbellix::app
