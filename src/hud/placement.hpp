#pragma once
// Where the dictation bar goes: one fixed size per look, on the screen the user works on, at the
// spot the user dragged it to or at the chosen side, inside that screen's visible frame.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "platform/accessibility.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::hud {

struct LookSize {
  double width;
  double height;
};

// Indexed by the look: 0 plain, 1 dictating, 2 pointer over it, 3 menu or card open, 4 meeting,
// 5 notice card.
inline constexpr std::array<LookSize, 6> kLookSizes{{{48, 14}, {248, 46}, {320, 104}, {320, 320}, {156, 34}, {400, 66}}};

inline constexpr double kSideMargin = 24;
inline constexpr double kBottomMargin = 18;

inline constexpr std::string_view kBarUnavailableText = "the dictation bar is not available";

// The bar's size for a look; looks past the table take the plain one.
LookSize look_size(int look);

// The first screen whose frame holds the point (left and bottom edges inside, right and top out).
std::optional<platform::Screen> screen_containing_point(std::span<const platform::Screen> screens,
                                                        platform::ScreenPoint point);

// The screen of the focused window's centre, else the pointer's, else the first; the error when
// there is no screen.
[[nodiscard]] core::Result<platform::Screen, std::string> choose_screen(std::span<const platform::Screen> screens,
                                                                        std::optional<platform::ScreenPoint> focused_center,
                                                                        std::optional<platform::ScreenPoint> mouse);

// The bar's frame for the look on a screen's visible frame. A visible frame smaller than the bar
// puts the bar at the frame's left or bottom edge.
platform::ScreenRect place_bar(const platform::ScreenRect& visible, int look, const settings::Theme& theme);

// An accessibility element's point or size attribute as two numbers; nothing when the read fails
// or the attribute holds the other kind.
std::optional<std::pair<double, double>> ax_point_or_size(platform::Element& element, std::string_view attribute,
                                                          platform::ValueKind kind);

// Answers the centre of the focused window of the front application, when there is one, given the
// screens (the first one's height turns top-down coordinates around).
using FocusedWindowCenter = std::function<std::optional<platform::ScreenPoint>(std::span<const platform::Screen>)>;

// Shows the bar and puts it in place for the look (main thread only; problems are logged).
void position_hud(platform::Shell& app, int look, const settings::Theme& theme, const FocusedWindowCenter& focused);

// Moves the bar by the page's pointer movement (dy grows downward) and keeps its new centre and
// bottom edge in the live settings, unsaved (main thread only).
[[nodiscard]] core::Result<void, std::string> move_hud(platform::Shell& app, double dx, double dy,
                                                       core::Guarded<settings::Settings>& settings);

}  // namespace vorbellix::hud
