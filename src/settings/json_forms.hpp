#pragma once
// The settings tree's JSON helpers with the whole JSON library, for the files that read or write
// values; headers include settings/json_types.hpp.
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "settings/json_types.hpp"

namespace vorbellix::settings {

// An enumeration without payloads, read the way a JSON value gives it: its name as a string, or a
// one-member object {"name": null}. Anything else names "string or map".
template <class E>
[[nodiscard]] De<E> read_unit_enum(const Json& v, std::span<const core::json::Variant<E>> variants) {
  constexpr std::string_view kExpecting = "string or map";
  if (v.is_string()) return core::json::read_enum<E>(v, variants, kExpecting);
  if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, kExpecting));
  if (v.size() != 1) return std::unexpected(core::json::invalid_value("map", "map with a single key"));
  auto it = v.begin();
  auto r = core::json::read_enum<E>(Json(it.key()), variants, kExpecting);
  if (r && !it.value().is_null()) return std::unexpected(core::json::invalid_type(it.value(), "unit"));
  return r;
}

}  // namespace vorbellix::settings
