/*
 * Gives the main window its backdrop and its starting size through the platform shell. Both steps
 * return quietly when the window does not exist. Sizing turns a monitor's work area into logical
 * points, lets a pure calculation decide whether a change is needed, and then resizes before
 * centring.
 */
#include "chrome/chrome.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "assets/windows.hpp"
#include "core/log.hpp"

namespace vorbellix::chrome {

std::optional<Fit> fit_to_work_area(double work_width, double work_height) {
  // A 1280×800 area gives 1260×780. A 700-wide one gives 680, raised to 720, so the result can be
  // wider than the screen.
  const Fit fit{std::max(kSmallestWidth, std::min(kPreferredWidth, work_width - kMargin)),
                std::max(kSmallestHeight, std::min(kPreferredHeight, work_height - kMargin))};
  if (fit.width == kPreferredWidth && fit.height == kPreferredHeight) return std::nullopt;
  return fit;
}

std::string fitted_line(double work_width, double work_height, const Fit& fit) {
  return fmt::format("main window fitted to a {}×{} work area: {}×{}", work_width, work_height, fit.width, fit.height);
}

void apply_main_material(platform::Shell& app) {
  const auto label = assets::windows::kMain;
  if (!app.has_window(label)) return;
  const auto glass = app.apply_material(label, "liquid-glass");
  if (glass) return;
  core::log::info(kLogTarget, "no Liquid Glass here ({}); using the sidebar material", glass.error().message());
  if (auto sidebar = app.apply_material(label, "sidebar"); !sidebar)
    core::log::warn(kLogTarget, "the sidebar material could not be applied: {}", sidebar.error().message());
}

void fit_main_window(platform::Shell& app) {
  const auto label = assets::windows::kMain;
  if (!app.has_window(label)) return;
  std::optional<platform::WorkArea> area;
  // A failed lookup and a window on no monitor both fall through to the primary monitor.
  if (auto current = app.current_monitor(label); current && *current) area = **current;
  if (!area) {
    auto primary = app.primary_monitor();
    if (!primary || !*primary) return;
    area = **primary;
  }
  // The fit constants are logical, so the scale is divided out first: a width of 2560 at scale 2
  // becomes 1280.
  const double w = area->width / area->scale;
  const double h = area->height / area->scale;
  const auto fit = fit_to_work_area(w, h);
  if (!fit) return;
  core::log::info(kLogTarget, "{}", fitted_line(w, h, *fit));
  (void)app.set_size(label, fit->width, fit->height);
  (void)app.center(label);
}

}  // namespace vorbellix::chrome
