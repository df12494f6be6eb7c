/*
 * Turns the general record and its nested sound settings into JSON and back. Each reader hands
 * cj::read_struct a table pairing member names with record fields and value readers, along with a
 * default-constructed record; read_general uses read_sounds for one member, so the nested record
 * is read as part of the outer one. The writers name the same keys by hand, so a member added to a
 * table needs a line in its writer too, or its value is lost on saving.
 */
#include "settings/general.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<Sounds> read_sounds(const Json& v) {
  // A function-local static: the table is built on the first call and reused by later ones.
  static const cj::Field<Sounds> fields[] = {
      field("start", true, &Sounds::start, cj::read_bool),
      field("stop", false, &Sounds::stop, cj::read_bool),
      field("error", true, &Sounds::error, cj::read_bool),
      field("volume", true, &Sounds::volume, cj::read_f32),
      field("theme", false, &Sounds::theme, cj::read_string),
  };
  return cj::read_struct<Sounds>(v, "Sounds", fields, Sounds{});
}

De<General> read_general(const Json& v) {
  static const cj::Field<General> fields[] = {
      field("launch_at_login", true, &General::launch_at_login, cj::read_bool),
      field("show_in_menu_bar", true, &General::show_in_menu_bar, cj::read_bool),
      field("show_in_dock", true, &General::show_in_dock, cj::read_bool),
      field("check_for_updates", true, &General::check_for_updates, cj::read_bool),
      field("backtrack", false, &General::backtrack, cj::read_bool),
      field("onboarding_completed", false, &General::onboarding_completed, cj::read_bool),
      field("smart_formatting", false, &General::smart_formatting, cj::read_bool),
      field("interface_language", false, &General::interface_language, read_opt_string),
      field("suppressed_apps", false, &General::suppressed_apps, read_strings),
      field("mute_while_dictating", false, &General::mute_while_dictating, cj::read_bool),
      field("sounds", true, &General::sounds, read_sounds),
  };
  return cj::read_struct<General>(v, "General", fields, General{});
}

OrderedJson write_json(const Sounds& s, FloatForm form) {
  OrderedJson o = OrderedJson::object();
  o["start"] = s.start;
  o["stop"] = s.stop;
  o["error"] = s.error;
  // The one value here that depends on the form; a volume that is NaN or infinite comes out as
  // null.
  o["volume"] = write_f32(s.volume, form);
  o["theme"] = s.theme;
  return o;
}

OrderedJson write_json(const General& g, FloatForm form) {
  OrderedJson o = OrderedJson::object();
  o["launch_at_login"] = g.launch_at_login;
  o["show_in_menu_bar"] = g.show_in_menu_bar;
  o["show_in_dock"] = g.show_in_dock;
  o["check_for_updates"] = g.check_for_updates;
  o["backtrack"] = g.backtrack;
  o["onboarding_completed"] = g.onboarding_completed;
  o["smart_formatting"] = g.smart_formatting;
  o["interface_language"] = write_opt_string(g.interface_language);
  o["suppressed_apps"] = write_strings(g.suppressed_apps);
  o["mute_while_dictating"] = g.mute_while_dictating;
  // The form is only passed down to the volume; the other members come out alike in both forms.
  o["sounds"] = write_json(g.sounds, form);
  return o;
}

}  // namespace vorbellix::settings
