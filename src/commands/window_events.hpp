#pragma once
#include "platform/shell.hpp"

namespace vorbellix::commands {

// Acts on `main` only: a close request hides the window instead; gaining focus asks the sync
// engine for a run, at most once per focus-check interval, when it has an open store.
void on_main_window_event(platform::Shell& app, platform::WindowEvent& event);

}  // namespace vorbellix::commands
