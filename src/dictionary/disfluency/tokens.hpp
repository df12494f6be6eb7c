#pragma once
// The token list that every disfluency step and the model-only check scan: words, single
// punctuation characters and runs of white space, each a slice of the analysed text. A step removes
// a token by clearing `kept`; the slices keep pointing into the caller's text, which must outlive
// the list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::dictionary::disfluency {

enum class TokenKind : std::uint8_t { Word, Punct, Space };

struct Token {
  std::string_view text;
  TokenKind kind = TokenKind::Word;
  bool kept = true;
};

// Words are runs of word characters ("_", ASCII letters and digits, Alphabetic from U+00AA,
// Numeric from U+00B2) that may hold an apostrophe, a hyphen-minus or U+2019 followed by another
// word character; spaces are maximal runs of White_Space; every other character is a punctuation
// token of its own. The tokens cover the text without gaps.
std::vector<Token> tokenize(std::string_view text);

// Indexes of the kept word tokens, in order.
std::vector<std::size_t> word_positions(std::span<const Token> tokens);

// Comparison key of a word: capital I becomes ı in a word that holds ı (else i), full lower-case
// mapping, Arabic vowel marks, U+0670, tatweel and the combining dot above dropped, ё made е, the
// alef forms made plain alef, U+2019 made an apostrophe.
std::string word_key(std::string_view word);

// A table phrase cut at every U+0020 into its words.
std::vector<std::string_view> phrase_words(std::string_view phrase);

// The nearest token before (after) token `index` that is kept and is not a space without a line
// feed; none when the walk runs off the list.
std::optional<std::size_t> boundary_before(std::span<const Token> tokens, std::size_t index);
std::optional<std::size_t> boundary_after(std::span<const Token> tokens, std::size_t index);

// True when there is no boundary, or the boundary is punctuation whose first character ends a
// clause, or a space token with a line feed. A word or a comma does not start a clause.
bool starts_clause(std::span<const Token> tokens, std::optional<std::size_t> boundary);

// True when the phrase's words (already keys) occur at word position `w`, separated only by
// spaces without a line feed or by removed tokens.
bool phrase_at(std::span<const Token> tokens, std::span<const std::size_t> positions, std::size_t w,
               std::span<const std::string_view> words);

// , U+060C U+3001 U+FF0C
bool is_comma(char32_t c);
// . ! ? … : ; — 。 ！ ？ ； ؛ ؟
bool is_clause_end(char32_t c);
// The token exists and is punctuation whose first character is a comma.
bool is_comma_token(std::span<const Token> tokens, std::optional<std::size_t> index);
bool has_line_feed(const Token& token);

}  // namespace vorbellix::dictionary::disfluency
