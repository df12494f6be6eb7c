#pragma once
// The "theme" section: the interface's colours and where the dictation bar sits.
#include <cstdint>
#include <optional>
#include <string>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

struct Theme {
  std::string accent = "#F9A845";
  std::string surface = "#F6F4F0";
  std::string preset = "paper";
  std::string hud_position = "bottom_center";  // "bottom_left", "bottom_right"; anything else centres
  std::uint32_t hud_offset_px = 120;
  // The bar's centre and lower edge once the user placed it; both set overrides `hud_position`.
  std::optional<double> hud_x;
  std::optional<double> hud_y;

  bool operator==(const Theme&) const = default;
};

[[nodiscard]] De<Theme> read_theme(const Json& v);
OrderedJson write_json(const Theme& t);

}  // namespace vorbellix::settings
