#pragma once
// The transforms one dictation runs, the lookup of a transform by id (the user's stored list first,
// then the shipped ones, else the shipped "clean"). The dictionary terms given to the clean-up are
// settings::dictionary_prompt_terms.

#include <string>
#include <string_view>
#include <vector>

#include "settings/modes.hpp"
#include "settings/shipped_transforms.hpp"
#include "settings/transforms.hpp"

namespace vorbellix::pipeline::transforms {

using settings::builtin_transforms;

settings::Transform find_transform(std::string_view id, const std::vector<settings::Transform>& list);

// The auto-applied transform, the mode's transform, then every listed transform named in
// `also_apply` in list order; no blank ids and no repeats.
std::vector<std::string> transforms_for_dictation(const settings::Transforms& section, const settings::Mode* mode);

}  // namespace vorbellix::pipeline::transforms
