#pragma once
// The scratchpad panel shown at the user's saved frame, pulled back onto the screen, or hidden.
#include "platform/shell.hpp"
#include "settings/scratchpad.hpp"

namespace vorbellix::scratchpad {

inline constexpr double kMinWidth = 320;
inline constexpr double kMinHeight = 220;
// Points of the panel that stay on the screen beside it, and below its top edge.
inline constexpr double kKeepOnScreen = 80;
inline constexpr double kFallbackScreenWidth = 1440;
inline constexpr double kFallbackScreenHeight = 900;

// The frame the panel gets on a screen of sw × sh points. An older default size (480 × 380) reads
// as the current one (492 × 412).
settings::Geometry fit_geometry(const settings::Geometry& saved, double sw, double sh);

// Whether the panel shows; false without the window or when the shell cannot tell. Any thread.
bool is_visible(platform::Shell& app);
// Shows the panel at the geometry, from any thread, without waiting.
void show(platform::Shell& app, const settings::Geometry& geometry);
// Hides the panel, from any thread, without waiting.
void hide(platform::Shell& app);
// Shows, sizes, places and focuses the panel (main thread).
void place(platform::Shell& app, const settings::Geometry& geometry);

}  // namespace vorbellix::scratchpad
