#pragma once
// Unicode White_Space, and trimming by it: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Texts are UTF-8; a byte sequence that is
// not well-formed UTF-8 (an overlong form included) is never white space, so a broken text is kept
// rather than eaten.

#include <string_view>

namespace vorbellix::text {

bool is_white_space(char32_t c);

// The text without white space at either end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text is empty or holds white space only.
bool is_blank(std::string_view text);

// True when a white-space character appears anywhere in the text.
bool contains_white_space(std::string_view text);

}  // namespace vorbellix::text
