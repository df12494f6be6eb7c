#pragma once
// Text checks shared by the notes steps and the start-up repairs of the meetings database.
#include <string>
#include <string_view>

namespace vorbellix::meeting::store {

// Drops every line that, trimmed, is three backquotes followed by nothing or only by ASCII letters
// and digits (a bare fence or one naming a language); the other lines are joined by one line feed.
// A carriage return before a line feed belongs to the break.
std::string strip_fence_lines(std::string_view text);

// True when one character is alphabetic or numeric in the Unicode sense.
bool text_has_alnum(std::string_view text);

}  // namespace vorbellix::meeting::store
