#pragma once
// How alike two texts are, character by character.
#include <string_view>

namespace vorbellix::dictionary {

// The Levenshtein distance between the texts' characters (code points) divided by the length of the
// longer text: 0 for equal texts (two empty ones included), 1 for texts with nothing in common.
double text_similarity(std::string_view a, std::string_view b);

}  // namespace vorbellix::dictionary
