/*
 * Applies the bar's constant panel spec to its window through the shared converter, logs success
 * and hands the converter's error back unchanged.
 */
#include "hud/panel.hpp"

#include "core/log.hpp"
#include "platform/plugins/panel_install.hpp"

namespace vorbellix::hud {

core::Result<void, std::string> install_hud_panel(platform::Shell& app) {
  auto ok = platform::plugins::convert_to_panel(app, kHudPanel, "could not turn the HUD into a panel: ");
  if (!ok) return ok;
  core::log::info("vorbellix_lib::hud", "HUD installed as a non-activating panel");
  return {};
}

}  // namespace vorbellix::hud
