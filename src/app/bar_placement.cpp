/*
 * Places the dictation bar for a look and the current theme, passing a callback that finds the
 * focused window's centre among the screens, and does nothing without an application state.
 */
#include "app/internal/bar_placement.hpp"

#include <utility>

#include "app/state.hpp"
#include "hud/placement.hpp"
#include "inject/ax.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

void place_bar(platform::Shell& app, pipeline::BarLook look) {
  auto state = try_app_state(app);
  if (!state) return;
  platform::Desktop desktop;
  // Copied so that the desktop lock is released before the bar is placed.
  if (auto g = state->insertion.desktop.lock()) desktop = **g;
  hud::position_hud(app, std::to_underlying(look), settings_snapshot(*state).theme, [&desktop](std::span<const platform::Screen> screens) {
    return inject::ax::focused_window_center(desktop, screens);
  });
}

}  // namespace vorbellix::app
