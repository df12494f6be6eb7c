#pragma once
// Turning a token list back into text once disfluency steps have dropped tokens, and repairing what
// the dropped words leave behind: doubled or orphaned commas, spaces before punctuation, a comma at
// the start or end of a sentence, for Latin, Cyrillic, CJK and Arabic punctuation alike.
#include <span>
#include <string>

#include "dictionary/disfluency/tokens.hpp"

namespace vorbellix::dictionary::disfluency {

// A list from which nothing was dropped comes back as the exact concatenation of its tokens.
std::string render_tokens(std::span<const Token> tokens);

}  // namespace vorbellix::dictionary::disfluency
