#pragma once
// The nine shipped transforms with their instruction texts.
#include <vector>

#include "settings/transforms.hpp"

namespace vorbellix::settings {

// A new list on every call, always in the order clean, technical, professional_email, code,
// casual, bullets, translate_en, prompt_engineer, transform: kind "ai", no steps, automatic
// model, `builtin` true, `needs_spoken_code` true for "code" and "technical".
std::vector<Transform> builtin_transforms();

}  // namespace vorbellix::settings
