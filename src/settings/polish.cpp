/*
 * Converts the polish section between JSON and the Polish struct, along with the text names of its
 * timeout choice. Unlike a section made only of optional keys, this one has required keys as well,
 * and the reader prepares its own fallback object for the others.
 */
#include "settings/polish.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {
// Serves both reading and naming, so the two directions cannot drift apart; a new enumerator needs
// a row here.
constexpr cj::Variant<OnTimeout> kOnTimeout[] = {
    {"use_raw", OnTimeout::UseRaw},
    {"show_error", OnTimeout::ShowError},
};
}  // namespace

De<OnTimeout> read_on_timeout(const Json& v) { return read_unit_enum<OnTimeout>(v, kOnTimeout); }
std::string_view on_timeout_name(OnTimeout t) { return cj::enum_name<OnTimeout>(kOnTimeout, t); }

De<Polish> read_polish(const Json& v) {
  static const cj::Field<Polish> fields[] = {
      field("enabled", true, &Polish::enabled, cj::read_bool),
      field("provider", true, &Polish::provider, cj::read_string),
      field("model", true, &Polish::model, cj::read_string),
      field("favourite_models", false, &Polish::favourite_models, read_strings),
      field("recent_models", false, &Polish::recent_models, read_strings),
      field("timeout_ms", true, &Polish::timeout_ms, cj::read_u64),
      field("on_timeout", true, &Polish::on_timeout, read_on_timeout),
      field("max_tokens", true, &Polish::max_tokens, cj::read_u32),
      field("temperature", true, &Polish::temperature, cj::read_f32),
      field("show_diff", true, &Polish::show_diff, cj::read_bool),
      field("free_model_offered", false, &Polish::free_model_offered, cj::read_bool),
      field("vorbellix_offered", false, &Polish::vorbellix_offered, cj::read_bool),
      field("rules_first", false, &Polish::rules_first, cj::read_bool),
  };
  // Supplies the values for absent optional keys. The offered flag is set to false explicitly, so
  // a document without that key reads as not yet offered, whatever the struct's own initialiser
  // says.
  Polish missing;
  missing.vorbellix_offered = false;
  return cj::read_struct<Polish>(v, "Polish", fields, std::move(missing));
}

OrderedJson write_json(const Polish& p, FloatForm form) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = p.enabled;
  o["provider"] = p.provider;
  o["model"] = p.model;
  o["favourite_models"] = write_strings(p.favourite_models);
  o["recent_models"] = write_strings(p.recent_models);
  o["timeout_ms"] = p.timeout_ms;
  o["on_timeout"] = std::string(on_timeout_name(p.on_timeout));
  o["max_tokens"] = p.max_tokens;
  // The only floating-point member, and so the only place where `form` has an effect.
  o["temperature"] = write_f32(p.temperature, form);
  o["show_diff"] = p.show_diff;
  o["free_model_offered"] = p.free_model_offered;
  o["vorbellix_offered"] = p.vorbellix_offered;
  o["rules_first"] = p.rules_first;
  return o;
}

}  // namespace vorbellix::settings
