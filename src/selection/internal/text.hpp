#pragma once
// Text functions of the actions on written text: putting a new text in the old one's white space,
// and whether two texts are the same dictation.
#include <string>
#include <string_view>

namespace vorbellix::selection {

// The white space that led the old text, the new text trimmed, the white space that trailed it.
std::string keep_outer_whitespace(std::string_view new_text, std::string_view old_text);

// Equal once both are trimmed, stripped of their final end marks and lower-cased (the Turkic rule
// when either holds Ğ, ğ, İ or ı).
bool same_text(std::string_view a, std::string_view b);

}  // namespace vorbellix::selection
