#pragma once
// The `hud` window as the bar: a non-activating panel that floats at status level, over
// full-screen applications and on every space.
#include "core/error.hpp"
#include "platform/shell.hpp"

namespace vorbellix::hud {

inline constexpr platform::PanelSpec kHudPanel{
    .label = "hud",
    .class_name = "HudPanel",
    .can_become_key = false,
    .level = 25,
    .style_mask = 128,
    .transparent_title_bar = false,
    .hide_title = false,
    .hide_buttons = false,
    .collection_behavior = 257,
    .shadow = false,
    .opaque = false,
    .corner_radius = 0.0,
    .ignores_mouse = false,
    .accepts_mouse_moved = true,
};

// Converts `hud` and files it in the panel registry; the error says why not.
[[nodiscard]] core::Result<void, std::string> install_hud_panel(platform::Shell& app);

}  // namespace vorbellix::hud
