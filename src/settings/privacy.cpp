/*
 * Converts the privacy section between JSON and its struct: a field table drives the reading, a
 * list of assignments the writing. A new switch needs a line in both, or it is lost on a save or
 * ignored on a load.
 */
#include "settings/privacy.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<Privacy> read_privacy(const Json& v) {
  // Only hide_from_screen_share may be missing; it then stays false, as in the Privacy{} given to
  // read_struct.
  static const cj::Field<Privacy> fields[] = {
      field("telemetry", true, &Privacy::telemetry, cj::read_bool),
      field("redact_history_in_logs", true, &Privacy::redact_history_in_logs, cj::read_bool),
      field("privacy_mode", true, &Privacy::privacy_mode, cj::read_bool),
      field("hide_from_screen_share", false, &Privacy::hide_from_screen_share, cj::read_bool),
  };
  return cj::read_struct<Privacy>(v, "Privacy", fields, Privacy{});
}

OrderedJson write_json(const Privacy& p) {
  OrderedJson o = OrderedJson::object();
  o["telemetry"] = p.telemetry;
  o["redact_history_in_logs"] = p.redact_history_in_logs;
  o["privacy_mode"] = p.privacy_mode;
  o["hide_from_screen_share"] = p.hide_from_screen_share;
  return o;
}

}  // namespace vorbellix::settings
