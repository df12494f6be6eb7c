#pragma once
// The menu-bar item's services over the application state.
#include "platform/shell.hpp"
#include "tray/services.hpp"

namespace vorbellix::app {

struct AppState;

// The services the tray reads and reaches: the state's settings, snooze and meeting, the bar, the
// account session, the task runtime and the state's workers.
tray::Services tray_services(platform::Shell& app, const std::shared_ptr<AppState>& state);
// Hands them to the tray; the set-up step does it before the item is installed.
void install_tray_services(platform::Shell& app);

}  // namespace vorbellix::app
