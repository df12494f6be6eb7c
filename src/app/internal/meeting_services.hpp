#pragma once
// The meeting session's services over the application state.
#include <memory>

#include "meeting/session.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

struct AppState;

meeting::session::SessionServices meeting_services(platform::Shell& app, const std::shared_ptr<AppState>& state);
// Hands them to the meeting session; the set-up step does it before the menu-bar item is installed.
void install_meeting_services(platform::Shell& app);

}  // namespace vorbellix::app
