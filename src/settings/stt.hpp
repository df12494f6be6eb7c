#pragma once
// The "stt" section: speech provider and model, languages, fallback and per-language engine pins.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

enum class EnglishProfile { Best, Fast };

struct Stt {
  std::string active_provider = "local.auto";
  std::string active_model = "whisper-large-v3-turbo";
  std::optional<std::string> language;
  bool translate_to_english = false;
  std::string fallback_provider = "cloud.groq";
  std::optional<std::string> fallback_model;
  bool fallback_on_error = true;
  std::vector<std::string> languages;
  bool auto_detect = true;
  EnglishProfile english_profile = EnglishProfile::Best;
  // Language code to engine name, in ascending byte order of the codes; taken as stored.
  std::map<std::string, std::string> engine_overrides;
  bool routing_offer = false;

  bool operator==(const Stt&) const = default;
};

[[nodiscard]] De<EnglishProfile> read_english_profile(const Json& v);
std::string_view english_profile_name(EnglishProfile p);
[[nodiscard]] De<Stt> read_stt(const Json& v);
OrderedJson write_json(const Stt& s);

}  // namespace vorbellix::settings
