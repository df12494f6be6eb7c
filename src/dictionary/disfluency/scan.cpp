/*
 * Prepares a text for phrase matching: Scan tokenizes it once and keeps the word positions and
 * their folded keys side by side. Callers then work with word indexes, while dropping is recorded
 * in the tokens' kept flags. The free functions answer small questions about one token or one
 * piece of text.
 */
#include "dictionary/internal/disfluency/scan.hpp"

#include <algorithm>

#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::disfluency {

// keys[w] belongs to the token at positions[w]. Both are built once, so words dropped later stay
// in them and indexes remain stable; the tokens view the text, which must outlive the Scan.
Scan::Scan(std::string_view text) : tokens(tokenize(text)), positions(word_positions(tokens)) {
  keys.reserve(positions.size());
  for (const std::size_t p : positions) keys.push_back(word_key(tokens[p].text));
}

std::optional<std::size_t> Scan::position_of(std::size_t token) const {
  const auto it = std::lower_bound(positions.begin(), positions.end(), token);
  if (it == positions.end() || *it != token) return std::nullopt;
  return static_cast<std::size_t>(it - positions.begin());
}

bool Scan::phrase_at(std::size_t w, std::span<const std::string_view> words) const {
  const std::size_t k = words.size();
  if (w + k > positions.size()) return false;
  for (std::size_t i = 0; i < k; ++i) {
    // The kept flag is tested here because positions still lists words that an earlier correction
    // dropped.
    if (!tokens[positions[w + i]].kept || keys[w + i] != words[i]) return false;
    if (i > 0 && boundary_after(tokens, positions[w + i - 1]) != positions[w + i]) return false;
  }
  return true;
}

char32_t first_char_of(const Token& token) { return token.text.empty() ? 0 : text::decode_at(token.text, 0).cp; }

bool is_punct_where(std::span<const Token> tokens, std::optional<std::size_t> index, bool (*test)(char32_t)) {
  return index && tokens[*index].kind == TokenKind::Punct && test(first_char_of(tokens[*index]));
}

bool is_word_token(std::span<const Token> tokens, std::optional<std::size_t> index) {
  return index && tokens[*index].kind == TokenKind::Word;
}

bool is_question_mark(char32_t c) { return c == U'?' || c == 0x061F || c == 0xFF1F; }

bool holds_no_space_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    if (text::is_no_space_char(c.cp)) return true;
    pos += c.len;
  }
  return false;
}

bool holds_letter_or_digit(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    if (text::is_alphabetic(c.cp) || text::is_numeric(c.cp)) return true;
    pos += c.len;
  }
  return false;
}

}  // namespace vorbellix::dictionary::disfluency
