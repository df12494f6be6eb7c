#pragma once
// The main window's native form at start-up: its backdrop material and its size fitted to the
// work area of its screen.
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace vorbellix::chrome {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::chrome";

// Fit constants, in logical points.
inline constexpr double kPreferredWidth = 1344, kPreferredHeight = 840;
inline constexpr double kSmallestWidth = 720, kSmallestHeight = 560;
inline constexpr double kMargin = 20;

struct Fit {
  double width = 0;
  double height = 0;
  bool operator==(const Fit&) const = default;
};

// Each axis clamped by itself: max(smallest, min(preferred, work area - margin)). Nothing when the
// result is the preferred size.
std::optional<Fit> fit_to_work_area(double work_width, double work_height);
// "main window fitted to a {}×{} work area: {}×{}"
std::string fitted_line(double work_width, double work_height, const Fit& fit);

// Liquid Glass behind the page, else the sidebar material; logs its own failures.
void apply_main_material(platform::Shell& app);
// Resizes and centres `main` when its screen's work area calls for it; ignores failures.
void fit_main_window(platform::Shell& app);

}  // namespace vorbellix::chrome
