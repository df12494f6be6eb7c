#pragma once
// The names by which every part of the program finds the application's windows, and the scheme
// under which the shell serves their pages.
#include <array>
#include <string_view>

namespace vorbellix::assets::windows {

inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kHud = "hud";
inline constexpr std::string_view kScratchpad = "scratchpad";
// In the order the shell creates them.
inline constexpr std::array<std::string_view, 3> kLabels = {kMain, kHud, kScratchpad};

bool is_known_label(std::string_view label);

// Pages come from the packed assets as app://localhost/<path>; nothing else is the application's own.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// True when the address is served by the application's own scheme.
bool is_app_page(std::string_view url);

}  // namespace vorbellix::assets::windows
