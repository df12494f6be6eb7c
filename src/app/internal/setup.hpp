#pragma once
// The set-up step: run once on the main thread after the shell has created its windows.
#include "platform/shell.hpp"

namespace vorbellix::app {

// Loads the settings, builds and registers AppState, and gives the windows their native form with
// the menu-bar item.
void setup_app(platform::Shell& app);

// The window chrome, the panels with their watcher threads and the menu-bar item, in their order.
void install_window_chrome(platform::Shell& app);

}  // namespace vorbellix::app
