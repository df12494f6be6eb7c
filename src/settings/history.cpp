/*
 * Reads and writes the history record: a table drives the reading into a default-constructed
 * History, and the writer names the same three keys by hand. No member is a floating-point number,
 * so the writer takes no FloatForm.
 */
#include "settings/history.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<History> read_history(const Json& v) {
  static const cj::Field<History> fields[] = {
      field("enabled", true, &History::enabled, cj::read_bool),
      field("retention_days", true, &History::retention_days, cj::read_u32),
      field("store_audio", true, &History::store_audio, cj::read_bool),
  };
  return cj::read_struct<History>(v, "History", fields, History{});
}

OrderedJson write_json(const History& h) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = h.enabled;
  o["retention_days"] = h.retention_days;
  o["store_audio"] = h.store_audio;
  return o;
}

}  // namespace vorbellix::settings
