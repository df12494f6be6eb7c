#pragma once
// Words and pieces of text across scripts, with and without spaces between words.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::text {

// Word count across scripts: a piece between white space counts 1; a piece holding characters of
// scripts written without spaces counts those characters divided by 1.5, plus 1 for each stretch
// around them that holds a letter or digit; the total is rounded up once.
std::size_t count_words(std::string_view text);
// The pieces of text between white space, whatever their script.
std::size_t count_spaced_pieces(std::string_view text);

// Replaces every occurrence of a non-empty `pattern`, left to right and without overlaps, by
// `replacement` taken literally; an empty pattern changes nothing.
void replace_all(std::string& text, std::string_view pattern, std::string_view replacement);

// The runs of `is_letter_or_digit` characters in order, each in full Unicode lower case.
std::vector<std::string> word_list(std::string_view text);

// Trims both pieces and joins them with one space, or with nothing when either is empty or the
// seam touches a script written without spaces (the joining set).
std::string join_text_pieces(std::string_view first, std::string_view second);

// The pieces in order, blank ones skipped, each joined to the text so far by `join_text_pieces`;
// a piece that starts with a lower-case letter after a piece ending a sentence (`SentenceEnd::word`)
// starts with a capital, by the Turkic rule when either side holds a Turkic letter. The pieces a
// model cleaned one after another become one text again this way.
std::string join_pieces_capitalised(std::span<const std::string> pieces);

}  // namespace vorbellix::text
