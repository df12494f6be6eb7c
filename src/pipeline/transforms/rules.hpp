#pragma once
// Rule steps of a transform: find and replace (literal or regular expression), letter case,
// wrapping, re-laying lines, trimming. Runs without any language model.

#include <span>
#include <string>
#include <string_view>

#include "settings/transforms.hpp"

namespace vorbellix::pipeline::transforms::rules {

// Runs the steps in order, each on the result of the one before. A step that cannot run (nothing
// to find, a pattern that does not compile, a result more than 1 MiB longer than the text the run
// was given) is skipped with a warning; the text goes on unchanged.
std::string apply_steps(std::span<const settings::Step> steps, std::string_view text);

}  // namespace vorbellix::pipeline::transforms::rules
