#pragma once
// The "polish" section: clean-up of dictations by a language model.
#include <cstdint>
#include <string>
#include <vector>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

enum class OnTimeout { UseRaw, ShowError };

struct Polish {
  bool enabled = true;
  std::string provider = "local.llama";
  std::string model = "gemma-4-e4b-it";
  std::vector<std::string> favourite_models;  // "provider/model" texts
  std::vector<std::string> recent_models;     // "provider/model", newest first, at most 5
  std::uint64_t timeout_ms = 4000;
  OnTimeout on_timeout = OnTimeout::UseRaw;
  std::uint32_t max_tokens = 2000;
  float temperature = 0.2f;
  bool show_diff = false;
  bool free_model_offered = false;
  bool vorbellix_offered = true;  // false when a stored section lacks the key
  bool rules_first = true;

  bool operator==(const Polish&) const = default;
};

[[nodiscard]] De<OnTimeout> read_on_timeout(const Json& v);
std::string_view on_timeout_name(OnTimeout t);
[[nodiscard]] De<Polish> read_polish(const Json& v);
OrderedJson write_json(const Polish& p, FloatForm form);

}  // namespace vorbellix::settings
