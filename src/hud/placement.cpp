/*
 * Works out the bar's frame from the look, the theme and the screens, and applies it to the panel.
 * For a placement, position_hud picks a screen, has place_bar compute a frame in its visible area
 * and sets it; for a drag, move_hud shifts the panel and writes the resulting spot into the theme,
 * which place_bar reads at a later placement. The spot is kept as the bar's horizontal centre and
 * bottom edge, so looks of different widths stay centred on it.
 */
#include "hud/placement.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/try.hpp"
#include "hud/panel.hpp"
#include "platform/plugins/panels.hpp"
#include "settings/running.hpp"

namespace vorbellix::hud {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::hud";

// Half-open on both axes, so a point on the border between two adjoining screens belongs to just
// one of them: with x 0 and width 100, 99.9 is inside and 100 is not.
bool contains(const platform::ScreenRect& r, platform::ScreenPoint p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// Clamps into [low, high]; a range that does not exist keeps the low end.
double clamp_low(double v, double low, double high) { return std::max(low, std::min(v, high)); }

}  // namespace

LookSize look_size(int look) {
  if (look < 0 || static_cast<std::size_t>(look) >= kLookSizes.size()) return kLookSizes[0];
  return kLookSizes[static_cast<std::size_t>(look)];
}

std::optional<platform::Screen> screen_containing_point(std::span<const platform::Screen> screens,
                                                        platform::ScreenPoint point) {
  for (const auto& s : screens)
    if (contains(s.frame, point)) return s;
  return std::nullopt;
}

core::Result<platform::Screen, std::string> choose_screen(std::span<const platform::Screen> screens,
                                                          std::optional<platform::ScreenPoint> focused_center,
                                                          std::optional<platform::ScreenPoint> mouse) {
  // A point that lies on no screen is not an error; the search moves on to the next candidate.
  if (focused_center)
    if (auto s = screen_containing_point(screens, *focused_center)) return *s;
  if (mouse)
    if (auto s = screen_containing_point(screens, *mouse)) return *s;
  if (screens.empty()) return std::unexpected(std::string("no screen available"));
  return screens.front();
}

platform::ScreenRect place_bar(const platform::ScreenRect& visible, int look, const settings::Theme& theme) {
  const LookSize size = look_size(look);
  double x = 0, y = 0;
  // A dragged spot counts only when both coordinates are set. As hud_x is the centre, half the
  // width comes off: hud_x 700 with look 1, 248 wide, gives x 576.
  if (theme.hud_x && theme.hud_y) {
    x = *theme.hud_x - size.width / 2;
    y = *theme.hud_y;
  } else {
    y = visible.y + kBottomMargin;
    if (theme.hud_position == "bottom_right") x = visible.x + visible.width - size.width - kSideMargin;
    else if (theme.hud_position == "bottom_left") x = visible.x + kSideMargin;
    else x = visible.x + (visible.width - size.width) / 2;
  }
  // Clamping comes last so that it also pulls in a stored spot: hud_x 1400 with look 3, 320 wide,
  // gives 1240, which a visible frame from 0 to 1440 limits to 1120.
  x = clamp_low(x, visible.x, visible.x + visible.width - size.width);
  y = clamp_low(y, visible.y, visible.y + visible.height - size.height);
  return platform::ScreenRect{x, y, size.width, size.height};
}

std::optional<std::pair<double, double>> ax_point_or_size(platform::Element& element, std::string_view attribute,
                                                          platform::ValueKind kind) {
  const auto value = element.value_pair(attribute);
  if (!value || value->kind != kind) return std::nullopt;
  return std::pair{value->first, value->second};
}

void position_hud(platform::Shell& app, int look, const settings::Theme& theme, const FocusedWindowCenter& focused) {
  if (!core::is_main_thread()) {
    core::log::error(kTarget, "refusing to show the HUD off the main thread");
    return;
  }
  if (!app.has_window(kHudPanel.label)) return;
  (void)app.show(kHudPanel.label);
  auto panel = platform::plugins::panel_by_label(app, kHudPanel.label);
  if (!panel) return;

  // The lambda gathers a failed screen choice and a failed frame change into one result, so either
  // is logged once below and the panel is still ordered to the front.
  auto placed = [&]() -> core::Result<void, std::string> {
    const auto screens = app.screens();
    const std::optional<platform::ScreenPoint> center = focused ? focused(screens) : std::nullopt;
    auto screen = VX_TRY(choose_screen(screens, center, app.mouse_location()));
    if (auto ok = panel->set_frame(place_bar(screen.visible_frame, look, theme)); !ok)
      return std::unexpected(ok.error().message());
    return {};
  }();
  if (!placed) core::log::warn(kTarget, "could not position the HUD: {}", placed.error());
  (void)panel->order_front_regardless();
}

core::Result<void, std::string> move_hud(platform::Shell& app, double dx, double dy,
                                         core::Guarded<settings::Settings>& settings) {
  if (!core::is_main_thread()) {
    core::log::warn(kTarget, "refusing to move the HUD off the main thread");
    return std::unexpected(std::string(kBarUnavailableText));
  }
  auto panel = platform::plugins::panel_by_label(app, kHudPanel.label);
  if (!panel) return std::unexpected(std::string(kBarUnavailableText));
  // The current frame is the base of the move; dy is subtracted because screen y grows upward, so
  // y 200 with dy 10 becomes 190.
  auto frame = panel->frame();
  if (!frame) return std::unexpected(std::string(kBarUnavailableText));
  (void)panel->set_frame_origin(platform::ScreenPoint{frame->x + dx, frame->y - dy});

  panel = platform::plugins::panel_by_label(app, kHudPanel.label);
  if (!panel) return std::unexpected(std::string(kBarUnavailableText));
  // Reads the frame back instead of reusing the computed origin, so the theme stores where the
  // panel really ended up.
  auto moved = panel->frame();
  if (!moved) return std::unexpected(std::string(kBarUnavailableText));
  auto guard = settings.lock();
  if (!guard) return std::unexpected(std::string(settings::kLockPoisonedText));
  (*guard)->theme.hud_x = moved->x + moved->width / 2;
  (*guard)->theme.hud_y = moved->y;
  return {};
}

}  // namespace vorbellix::hud
