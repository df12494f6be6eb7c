#pragma once
// Two user settings applied to the running shell: the Dock icon (on Linux: the task bar entry of
// the main window) and whether windows show up in screen captures. Callable from any thread.
#include "platform/shell.hpp"

namespace vorbellix::app {

void set_activation_policy(platform::Shell& app, bool show_in_dock);
void set_content_protection(platform::Shell& app, bool enabled);

}  // namespace vorbellix::app
