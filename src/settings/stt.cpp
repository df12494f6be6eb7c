/*
 * Converts the speech section between JSON and Stt, one direction per function. read_stt works
 * from a table that pairs each key with a member and a reader and starts from a default Stt, while
 * write_json sets the same keys by hand in the same order. The two lists are separate, so a new
 * member needs an entry in both or it is lost between a save and the next load.
 */
#include "settings/stt.hpp"

#include "core/try.hpp"
#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {

// Reading and naming both go through this table, so a profile has the same text in both
// directions.
constexpr cj::Variant<EnglishProfile> kProfiles[] = {
    {"best", EnglishProfile::Best},
    {"fast", EnglishProfile::Fast},
};

// The first value that is not a string fails the whole map; an empty object gives an empty map.
De<std::map<std::string, std::string>> read_string_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto s = VX_TRY(cj::read_string(it.value()));
    // Json objects iterate in ascending key order, so each new key belongs at the end and the hint
    // spares a search. A wrong hint would cost time, not correctness.
    out.emplace_hint(out.end(), it.key(), std::move(s));
  }
  return out;
}

}  // namespace

De<EnglishProfile> read_english_profile(const Json& v) { return read_unit_enum<EnglishProfile>(v, kProfiles); }
std::string_view english_profile_name(EnglishProfile p) { return cj::enum_name<EnglishProfile>(kProfiles, p); }

De<Stt> read_stt(const Json& v) {
  static const cj::Field<Stt> fields[] = {
      field("active_provider", true, &Stt::active_provider, cj::read_string),
      field("active_model", true, &Stt::active_model, cj::read_string),
      field("language", false, &Stt::language, read_opt_string),
      field("translate_to_english", true, &Stt::translate_to_english, cj::read_bool),
      field("fallback_provider", true, &Stt::fallback_provider, cj::read_string),
      field("fallback_model", false, &Stt::fallback_model, read_opt_string),
      field("fallback_on_error", true, &Stt::fallback_on_error, cj::read_bool),
      field("languages", false, &Stt::languages, read_strings),
      field("auto_detect", false, &Stt::auto_detect, cj::read_bool),
      field("english_profile", false, &Stt::english_profile, read_english_profile),
      field("engine_overrides", false, &Stt::engine_overrides, read_string_map),
      field("routing_offer", false, &Stt::routing_offer, cj::read_bool),
  };
  return cj::read_struct<Stt>(v, "Stt", fields, Stt{});
}

OrderedJson write_json(const Stt& s) {
  OrderedJson o = OrderedJson::object();
  o["active_provider"] = s.active_provider;
  o["active_model"] = s.active_model;
  o["language"] = write_opt_string(s.language);
  o["translate_to_english"] = s.translate_to_english;
  o["fallback_provider"] = s.fallback_provider;
  o["fallback_model"] = write_opt_string(s.fallback_model);
  o["fallback_on_error"] = s.fallback_on_error;
  o["languages"] = write_strings(s.languages);
  o["auto_detect"] = s.auto_detect;
  o["english_profile"] = std::string(english_profile_name(s.english_profile));
  OrderedJson overrides = OrderedJson::object();
  for (const auto& [lang, engine] : s.engine_overrides) overrides[lang] = engine;
  o["engine_overrides"] = std::move(overrides);
  o["routing_offer"] = s.routing_offer;
  return o;
}

}  // namespace vorbellix::settings
