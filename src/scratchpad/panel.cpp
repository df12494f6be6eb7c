#include "scratchpad/panel.hpp"

#include "core/log.hpp"
#include "platform/plugins/panel_install.hpp"

namespace vorbellix::scratchpad {

core::Result<void, std::string> install_scratchpad_panel(platform::Shell& app) {
  auto ok = platform::plugins::convert_to_panel(app, kScratchpadPanel, "could not convert the scratchpad to an NSPanel: ");
  if (!ok) return ok;
  core::log::info("vorbellix_lib::scratchpad", "scratchpad installed as a floating NSPanel");
  return {};
}

}  // namespace vorbellix::scratchpad
