/*
 * Turns the scratchpad window into a panel with the kScratchpadPanel settings, handing a
 * conversion error back to the caller and logging only a success.
 */
#include "scratchpad/panel.hpp"

#include "core/log.hpp"
#include "platform/plugins/panel_install.hpp"

namespace vorbellix::scratchpad {

core::Result<void, std::string> install_scratchpad_panel(platform::Shell& app) {
  auto ok = platform::plugins::convert_to_panel(app, kScratchpadPanel, "could not turn the scratchpad into a panel: ");
  if (!ok) return ok;
  core::log::info("vorbellix_lib::scratchpad", "scratchpad installed as a floating panel");
  return {};
}

}  // namespace vorbellix::scratchpad
