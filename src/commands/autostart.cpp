/*
 * Looks up the shell's launch-at-login plugin and passes on its manager, or null without one.
 */
#include "commands/autostart.hpp"

namespace vorbellix::commands {

const platform::plugins::AutostartManager* autostart_manager(platform::Shell& app) {
  const auto* plugin = app.plugin<platform::plugins::AutostartPlugin>();
  return plugin ? plugin->manager() : nullptr;
}

}  // namespace vorbellix::commands
