#pragma once
// JSON helpers on nlohmann::json.
//
// The strict reader turns JSON values into typed records and reports faults in the wording users
// and stored files already know: "missing field `x`", "invalid type: string \"a\", expected a
// boolean", "invalid value: integer `-1`, expected u32", "invalid length 2, expected struct X with
// 3 elements", "unknown variant `x`, expected one of `a`, `b`", and parse faults that end with
// " at line L column C". Every section reader reuses these pieces.
#include <nlohmann/json.hpp>

#include "core/json_fwd.hpp"
#include "core/try.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::core::json {

// How a found value is named in an error: `boolean \`true\``, `integer \`5\``, `floating point
// \`2.5\``, `string "yes"`, `null`, `sequence`, `map`.
std::string unexpected(const Json& v);

DeError missing_field(std::string_view field);
DeError duplicate_field(std::string_view field);
DeError invalid_type(const Json& found, std::string_view expected);
DeError invalid_value(std::string_view found, std::string_view expected);
DeError invalid_length(std::size_t length, std::string_view expected);
DeError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
DeError unknown_field(std::string_view field, std::span<const std::string_view> expected);
DeError custom(std::string text);
// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`" / "there are no variants".
std::string one_of(std::span<const std::string_view> names);

// Deepest nesting of arrays and objects a parsed document may have. Deeper documents are refused
// before they are built: every later copy or comparison of a value recurses once per level.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a whole document (only white space may follow it). A fault's message ends with
// " at line L column C", both 1-based; besides the syntax faults these are "number out of range"
// (a number beyond the 64-bit float range, such as 1e400) and "recursion limit exceeded" (an
// array or object nested deeper than kMaxDepth). No library exception leaves it.
[[nodiscard]] De<Json> parse(std::string_view text);
// As parse, and an object that names one key twice is refused ("duplicate field `x`").
[[nodiscard]] De<Json> parse_unique_keys(std::string_view text);
// As parse, with each object's members in the order of the text (a repeated key keeps its first
// place and its last value).
[[nodiscard]] De<OrderedJson> parse_ordered(std::string_view text);
// As parse_unique_keys, for the listed keys only (answers of outside services).
[[nodiscard]] De<Json> parse_unique(std::string_view text, std::span<const std::string_view> unique_keys);
// Line and column (1-based) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// Scalar readers. Each names the expected kind as "a boolean", "a string", "u32", … .
[[nodiscard]] De<bool> read_bool(const Json& v);
[[nodiscard]] De<std::string> read_string(const Json& v);
[[nodiscard]] De<std::uint8_t> read_u8(const Json& v);
[[nodiscard]] De<std::uint16_t> read_u16(const Json& v);
[[nodiscard]] De<std::uint32_t> read_u32(const Json& v);
[[nodiscard]] De<std::uint64_t> read_u64(const Json& v);
[[nodiscard]] De<std::int32_t> read_i32(const Json& v);
[[nodiscard]] De<std::int64_t> read_i64(const Json& v);
// A 32-bit float: any JSON number. A number outside the 32-bit range is refused as an invalid
// value, so that no stored tree holds a value that its writers would have to write as null.
[[nodiscard]] De<float> read_f32(const Json& v);
[[nodiscard]] De<double> read_f64(const Json& v);

// null gives nullopt; anything else goes to `inner`.
template <class T, class F>
[[nodiscard]] De<std::optional<T>> read_optional(const Json& v, F&& inner) {
  if (v.is_null()) return std::optional<T>{};
  return std::optional<T>(VX_TRY(inner(v)));
}

// A JSON array whose elements each go through `elem`; anything else is "expected a sequence".
template <class T, class F>
[[nodiscard]] De<std::vector<T>> read_vec(const Json& v, F&& elem) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    out.push_back(VX_TRY(elem(e)));
  }
  return out;
}

// A unit-variant enumeration written as its name.
template <class E>
struct Variant {
  std::string_view name;
  E value;
};
template <class E>
[[nodiscard]] De<E> read_enum(const Json& v, std::span<const Variant<E>> variants, std::string_view expecting) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, expecting));
  const auto& s = v.get_ref<const std::string&>();
  for (const auto& var : variants)
    if (var.name == s) return var.value;
  std::vector<std::string_view> names;
  for (const auto& var : variants) names.push_back(var.name);
  return std::unexpected(unknown_variant(s, names));
}
template <class E>
std::string_view enum_name(std::span<const Variant<E>> variants, E value) {
  for (const auto& var : variants)
    if (var.value == value) return var.name;
  return {};
}

// Reading a record: members are visited in ascending key order and go to the field of that key
// (unknown keys are skipped); then the required fields are checked in table order. The record may
// also be given as an array of its values in table order. `T` starts as the record's missing-key
// defaults.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  std::function<std::optional<DeError>(const Json&, T&)> read;
};

// "struct General" / "struct General with 11 elements" come from `name`.
template <class T>
[[nodiscard]] De<T> read_struct(const Json& v, std::string_view name, std::span<const Field<T>> fields, T value) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        if (auto e = fields[i].read(it.value(), value)) return std::unexpected(*e);
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) return std::unexpected(missing_field(fields[i].key));
    return value;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < n) {
        if (auto e = fields[i].read(v[i], value)) return std::unexpected(*e);
      } else if (fields[i].required) {
        return std::unexpected(
            invalid_length(n, std::string("struct ") + std::string(name) + " with " + std::to_string(fields.size()) +
                                  (fields.size() == 1 ? " element" : " elements")));
      }
    }
    if (n > fields.size()) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return value;
  }
  return std::unexpected(invalid_type(v, std::string("struct ") + std::string(name)));
}

// Builds a Field whose reader stores `reader(json)` into `member`.
template <class T, class M, class F>
Field<T> field(std::string_view key, bool required, M T::*member, F reader) {
  return Field<T>{key, required, [member, reader](const Json& j, T& t) -> std::optional<DeError> {
                    auto r = reader(j);
                    if (!r) return r.error();
                    t.*member = std::move(*r);
                    return std::nullopt;
                  }};
}

// Writing.
// A 32-bit float as the JSON number of its shortest decimal form (0.4f is written 0.4); a value
// that is not finite becomes null.
Json f32_value(float f);
OrderedJson f32_ordered(float f);
// A 32-bit float widened to 64 bits (0.4f becomes 0.4000000059604645); not finite becomes null.
Json f32_widened(float f);
Json f64_value(double d);

// Two-space indented text, UTF-8 unescaped, control characters as \u00xx; no trailing line break.
std::string pretty(const OrderedJson& v);
std::string pretty(const Json& v);
// No white space between tokens.
std::string compact(const OrderedJson& v);
std::string compact(const Json& v);

// Converts between the two object orders (an ordered value re-sorted by key, or a sorted value
// in its key order).
Json to_sorted(const OrderedJson& v);
OrderedJson to_ordered(const Json& v);

}  // namespace vorbellix::core::json
