#pragma once
// The menu-bar item: installed once at start-up, with its menu, its icon events and two listeners
// that refresh its account part.
#include <string>

#include "core/error.hpp"
#include "platform/shell.hpp"

namespace vorbellix::tray {

inline constexpr std::string_view kTrayId = "main";

[[nodiscard]] core::Result<void, std::string> install_tray(platform::Shell& app);

}  // namespace vorbellix::tray
