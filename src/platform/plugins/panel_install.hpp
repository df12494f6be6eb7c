#pragma once
// The conversion both panels share: find the window, turn it into a panel with its settings and
// file it in the panel plugin's registry.
#include <string>

#include "platform/shell.hpp"

namespace vorbellix::platform::plugins {

// On failure, the text of why: "no window labelled {}", or the conversion's error.
[[nodiscard]] core::Result<void, std::string> convert_to_panel(Shell& app, const PanelSpec& spec, std::string_view failure_prefix);

}  // namespace vorbellix::platform::plugins
