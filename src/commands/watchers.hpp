#pragma once
// Bodies of the two watcher threads that the set-up step starts with the panels. They are the
// command layer's; until it provides them they end at once.
#include "platform/shell.hpp"

namespace vorbellix::commands {

// Pauses the bar and shortcuts while a suppressed application is in front.
void watch_front_app(platform::Shell& app);
// Reports the pointer entering and leaving the bar panel as "hud://cursor".
void track_hud_cursor(platform::Shell& app);

}  // namespace vorbellix::commands
