#pragma once
// The `scratchpad` window as a floating, activating, resizable panel whose page fills the whole
// window, with no visible title and no window buttons.
#include "core/error.hpp"
#include "platform/shell.hpp"

namespace vorbellix::scratchpad {

inline constexpr platform::PanelSpec kScratchpadPanel{
    .label = "scratchpad",
    .class_name = "ScratchpadPanel",
    .can_become_key = true,
    .level = 4,
    .style_mask = 32777,
    .transparent_title_bar = true,
    .hide_title = true,
    .hide_buttons = true,
    .collection_behavior = 257,
    .shadow = true,
    .opaque = std::nullopt,
    .corner_radius = std::nullopt,
    .ignores_mouse = false,
    .accepts_mouse_moved = std::nullopt,
};

[[nodiscard]] core::Result<void, std::string> install_scratchpad_panel(platform::Shell& app);

}  // namespace vorbellix::scratchpad
