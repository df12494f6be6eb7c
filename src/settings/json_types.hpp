#pragma once
// Reading and writing helpers shared by the section records of the settings tree: the value types
// and the helpers' declarations, for headers. The readers' templates are in settings/json_forms.hpp.
//
// Every section is written by one function that yields an insertion-ordered value; the three
// written forms of the tree differ only in how a 32-bit float comes out (`FloatForm`) and in the
// final layout (pretty text, compact text, or re-sorted into a key-ordered value).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace vorbellix::settings {

using core::json::De;
using core::json::DeError;
using core::json::Json;
using core::json::OrderedJson;

enum class FloatForm {
  Shortest,  // the shortest decimal text that reads back as the same 32-bit value (0.4)
  Widened,   // the 32-bit value widened to 64 bits (0.4000000059604645)
};

OrderedJson write_f32(float f, FloatForm form);
OrderedJson write_f64(double d);
OrderedJson write_opt_f64(const std::optional<double>& d);
OrderedJson write_opt_string(const std::optional<std::string>& s);
OrderedJson write_strings(const std::vector<std::string>& list);

[[nodiscard]] De<std::optional<std::string>> read_opt_string(const Json& v);
[[nodiscard]] De<std::vector<std::string>> read_strings(const Json& v);
[[nodiscard]] De<std::optional<bool>> read_opt_bool(const Json& v);
[[nodiscard]] De<std::optional<std::uint32_t>> read_opt_u32(const Json& v);
[[nodiscard]] De<std::optional<std::int64_t>> read_opt_i64(const Json& v);
[[nodiscard]] De<std::optional<double>> read_opt_f64(const Json& v);

}  // namespace vorbellix::settings
