#pragma once
// tray.png: the menu-bar icon, a 128×128 RGBA PNG used as a template image.
#include <string_view>

namespace vorbellix::tray {

std::string_view tray_png();

}  // namespace vorbellix::tray
