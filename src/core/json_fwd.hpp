#pragma once
// The JSON value types and the reader's result type without nlohmann's definitions.
//
// Headers that only name JSON values in declarations (parameters, results, pointers) include this
// one; parsing the whole library costs several seconds of compile time in every file that reaches
// it. A file that builds, reads or copies a value includes core/json.hpp.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorbellix::core::json {

using Json = nlohmann::json;                // objects keep keys in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // objects keep keys in insertion order

struct DeError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const DeError&) const = default;
};

template <class T>
using De = std::expected<T, DeError>;

}  // namespace vorbellix::core::json
