#pragma once
// The launch-at-login manager of the shell's launch-at-login plugin.
#include "platform/plugins/autostart.hpp"
#include "platform/shell.hpp"

namespace vorbellix::commands {

// Nothing when the plugin is not registered (or has not started).
const platform::plugins::AutostartManager* autostart_manager(platform::Shell& app);

}  // namespace vorbellix::commands
