/*
 * Converts the theme section between JSON and Theme, reading through a key table over a default
 * Theme and writing the same keys in the same order.
 */
#include "settings/theme.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<Theme> read_theme(const Json& v) {
  static const cj::Field<Theme> fields[] = {
      field("accent", true, &Theme::accent, cj::read_string),
      field("surface", true, &Theme::surface, cj::read_string),
      field("preset", true, &Theme::preset, cj::read_string),
      field("hud_position", true, &Theme::hud_position, cj::read_string),
      field("hud_offset_px", true, &Theme::hud_offset_px, cj::read_u32),
      field("hud_x", false, &Theme::hud_x, read_opt_f64),
      field("hud_y", false, &Theme::hud_y, read_opt_f64),
  };
  return cj::read_struct<Theme>(v, "Theme", fields, Theme{});
}

OrderedJson write_json(const Theme& t) {
  OrderedJson o = OrderedJson::object();
  o["accent"] = t.accent;
  o["surface"] = t.surface;
  o["preset"] = t.preset;
  o["hud_position"] = t.hud_position;
  o["hud_offset_px"] = t.hud_offset_px;
  // Each coordinate is written on its own, so a theme with just one of them set keeps that state;
  // the rule that both are needed is not applied here.
  o["hud_x"] = write_opt_f64(t.hud_x);
  o["hud_y"] = write_opt_f64(t.hud_y);
  return o;
}

}  // namespace vorbellix::settings
