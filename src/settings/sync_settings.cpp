/*
 * Converts the sync section between JSON and SyncSettings: read_sync_settings fills a default
 * value through a key table, and write_json sets the same keys in the same order. A member added
 * to one must be added to the other.
 */
#include "settings/sync_settings.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<SyncSettings> read_sync_settings(const Json& v) {
  static const cj::Field<SyncSettings> fields[] = {
      field("enabled", false, &SyncSettings::enabled, cj::read_bool),
      field("enabled_at", false, &SyncSettings::enabled_at, read_opt_string),
      field("family", false, &SyncSettings::family, cj::read_string),
  };
  return cj::read_struct<SyncSettings>(v, "SyncSettings", fields, SyncSettings{});
}

OrderedJson write_json(const SyncSettings& s) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = s.enabled;
  o["enabled_at"] = write_opt_string(s.enabled_at);
  o["family"] = s.family;
  return o;
}

}  // namespace vorbellix::settings
