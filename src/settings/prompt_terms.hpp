#pragma once
// The dictionary terms that the speech and clean-up prompts carry.
#include <string>
#include <vector>

#include "settings/dictionary.hpp"

namespace vorbellix::settings {

// The `term` text of every dictionary term, in list order, while the dictionary is on; else none.
std::vector<std::string> dictionary_prompt_terms(const Dictionary& dictionary);

}  // namespace vorbellix::settings
