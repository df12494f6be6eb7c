#pragma once
// The JSON readers of a transform's parts as the web front end sends them: its kind and its rule
// steps. A transform's model choice is read by read_stored (settings/transforms.hpp).
#include <string_view>
#include <vector>

#include "settings/transforms.hpp"

namespace vorbellix::settings {

// Exactly "ai" or "rules"; anything else names the two.
[[nodiscard]] De<TransformKind> transform_kind_from_str(std::string_view text);
// The kind's text, or a one-member object whose key is the kind and whose value is null.
[[nodiscard]] De<TransformKind> read_transform_kind(const Json& v);
// An array of steps, each an object tagged by "op" or an array of the op name followed by the
// step's fields in order; the first faulty step ends the reading with its error.
[[nodiscard]] De<std::vector<Step>> read_steps(const Json& v);

}  // namespace vorbellix::settings
