/*
 * Shows, places and hides the scratchpad panel. Requests to show or hide go through post, which
 * moves them to the main thread, where place reads the monitor size, fits the saved frame to it
 * and applies the result. Window call failures are ignored.
 */
#include "scratchpad/window.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "platform/plugins/panels.hpp"
#include "scratchpad/panel.hpp"

namespace vorbellix::scratchpad {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::scratchpad";

// Runs at once on the main thread; elsewhere the job is queued, or dropped when no main loop
// exists. Queued jobs hold the shell by reference, so it must outlive them.
void post(std::function<void()> job) {
  if (core::is_main_thread()) {
    job();
    return;
  }
  if (auto* loop = core::MainLoop::get()) loop->post(std::move(job));
}

}  // namespace

settings::Geometry fit_geometry(const settings::Geometry& saved, double sw, double sh) {
  double width = saved.width, height = saved.height;
  if (width == 480 && height == 380) {
    width = 492;
    height = 412;
  }
  settings::Geometry out;
  // The inner max keeps clamp's bounds in order on a screen smaller than the minimum size.
  out.width = std::clamp(width, kMinWidth, std::max(sw, kMinWidth));
  out.height = std::clamp(height, kMinHeight, std::max(sh, kMinHeight));
  // For width 492 on a 1440-point screen, x stays within -412 to 1360.
  out.x = std::clamp(saved.x, kKeepOnScreen - out.width, std::max(sw - kKeepOnScreen, 0.0));
  out.y = std::clamp(saved.y, 0.0, std::max(sh - kKeepOnScreen, 0.0));
  return out;
}

bool is_visible(platform::Shell& app) {
  if (!app.has_window(kScratchpadPanel.label)) return false;
  auto visible = app.is_visible(kScratchpadPanel.label);
  return visible && *visible;
}

void show(platform::Shell& app, const settings::Geometry& geometry) {
  post([&app, geometry] { place(app, geometry); });
}

void hide(platform::Shell& app) {
  post([&app] {
    if (auto panel = platform::plugins::panel_by_label(app, kScratchpadPanel.label)) {
      (void)panel->hide();
      return;
    }
    if (app.has_window(kScratchpadPanel.label)) (void)app.hide(kScratchpadPanel.label);
  });
}

void place(platform::Shell& app, const settings::Geometry& geometry) {
  const auto label = kScratchpadPanel.label;
  if (!app.has_window(label)) {
    core::log::warn(kTarget, "scratchpad window is missing");
    return;
  }
  (void)app.show(label);
  double sw = kFallbackScreenWidth, sh = kFallbackScreenHeight;
  // Dividing by the scale gives points: 2880 at scale 2 is 1440.
  if (auto monitor = app.primary_monitor(); monitor && *monitor && (*monitor)->scale > 0) {
    sw = (*monitor)->width / (*monitor)->scale;
    sh = (*monitor)->height / (*monitor)->scale;
  }
  const settings::Geometry fitted = fit_geometry(geometry, sw, sh);
  (void)app.set_size(label, fitted.width, fitted.height);
  (void)app.set_position(label, fitted.x, fitted.y);
  (void)app.set_focus(label);
}

}  // namespace vorbellix::scratchpad
