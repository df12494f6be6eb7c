#pragma once
// French typography: a no-break space before a colon and a narrow no-break space before an
// exclamation mark, a question mark or a semicolon that ends a word.
#include <string>
#include <string_view>

namespace vorbellix::dictionary::formatting {

// At most one ASCII space before the mark is replaced; a mark after two or more spaces, after a
// character that is neither alphanumeric nor a closing quote, bracket or ellipsis, or at the very
// start stays as it is. An existing no-break space is kept and gets none added.
std::string french_spacing(std::string_view text);

}  // namespace vorbellix::dictionary::formatting
