#pragma once
// The call watcher: the thread "call-watcher" that reports calls while call detection is on.
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::detect {

// Starts the call watcher when the notetaker's call detection is on and none runs; else nothing.
void spawn_call_watcher(vorbellix::platform::Shell& app, const settings::Settings& settings);

}  // namespace vorbellix::meeting::detect
