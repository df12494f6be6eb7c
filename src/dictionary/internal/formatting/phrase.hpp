#pragma once
// How the spoken-structure and hesitation passes find a phrase in running text: compared character
// by character without regard to case (with the Turkish dotted and dotless i), and accepted only
// where it stands as whole words.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vorbellix::dictionary::formatting {

// Phrase comparison from byte `at`: characters match when equal, when their lower-case mappings are
// equal, when the text has İ and the phrase i, or when one side has the dotless ı and the other I.
// Answers the number of text bytes consumed, or none.
std::optional<std::size_t> match_phrase(std::string_view text, std::size_t at, std::string_view phrase);

// A key under which two characters that the phrase comparison matches are always equal (the
// converse does not hold): lets a scan skip phrases whose first character cannot match.
char32_t match_key(char32_t c);

// A word boundary lies at both ends of the span; scripts written without spaces never join, so a
// Chinese or Japanese phrase matches inside running text.
bool is_whole_word_span(std::string_view text, std::size_t start, std::size_t length);

// The part of the text after its last character that is not a letter, digit or underscore.
std::string_view previous_word(std::string_view text);

}  // namespace vorbellix::dictionary::formatting
