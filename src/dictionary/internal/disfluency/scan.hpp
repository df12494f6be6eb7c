#pragma once
// One tokenized text as the disfluency steps walk it: the tokens, the word positions and each
// word's comparison key, computed once so that table lookups at every position stay cheap.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/disfluency/tokens.hpp"

namespace vorbellix::dictionary::disfluency {

struct Scan {
  std::vector<Token> tokens;
  std::vector<std::size_t> positions;  // token index of each word
  std::vector<std::string> keys;       // word_key of each word, by word position

  explicit Scan(std::string_view text);

  std::size_t words() const { return positions.size(); }
  const Token& word(std::size_t w) const { return tokens[positions[w]]; }
  // The word position of a word token, or none.
  std::optional<std::size_t> position_of(std::size_t token) const;
  // As phrase_at, with the precomputed keys; a word dropped since the scan was made never matches.
  bool phrase_at(std::size_t w, std::span<const std::string_view> words) const;
};

// The first character of the token, or 0 for none.
char32_t first_char_of(const Token& token);
bool is_punct_where(std::span<const Token> tokens, std::optional<std::size_t> index, bool (*test)(char32_t));
bool is_word_token(std::span<const Token> tokens, std::optional<std::size_t> index);
bool is_question_mark(char32_t c);
bool holds_no_space_char(std::string_view text);
bool holds_letter_or_digit(std::string_view text);

}  // namespace vorbellix::dictionary::disfluency
