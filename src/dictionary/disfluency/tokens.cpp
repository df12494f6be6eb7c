/*
 * Splits text into word, space and punctuation tokens and gives the other steps their shared ways
 * of comparing words and finding neighbours. The tokens are views that together cover the whole
 * text in order, so joining them all gives the text back. Later steps clear a token's kept flag
 * instead of erasing it; boundary_before and boundary_after step over such tokens, so indexes stay
 * valid while neighbours change.
 */
#include "dictionary/disfluency/tokens.hpp"

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

// These characters belong to a word only between two word characters: "don't" is one token, while
// an apostrophe or hyphen at the end of a word becomes punctuation.
bool is_joiner(char32_t c) { return c == U'\'' || c == U'-' || c == 0x2019; }

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  // Words and the spaces between them give about one token per three bytes in running text.
  tokens.reserve(text.size() / 3 + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const text::Utf8Char c = text::decode_at(text, pos);
    if (text::is_white_space(c.cp)) {
      pos += c.len;
      while (pos < text.size()) {
        const text::Utf8Char n = text::decode_at(text, pos);
        if (!text::is_white_space(n.cp)) break;
        pos += n.len;
      }
      tokens.push_back({text.substr(start, pos - start), TokenKind::Space, true});
    } else if (text::is_word_char(c.cp)) {
      pos += c.len;
      while (pos < text.size()) {
        const text::Utf8Char n = text::decode_at(text, pos);
        if (text::is_word_char(n.cp)) {
          pos += n.len;
        } else if (is_joiner(n.cp) && text::is_word_char(text::decode_at(text, pos + n.len).cp) && pos + n.len < text.size()) {
          pos += n.len;
        } else {
          break;
        }
      }
      tokens.push_back({text.substr(start, pos - start), TokenKind::Word, true});
    } else {
      // Each punctuation character gets its own token, so "..." gives three.
      pos += c.len;
      tokens.push_back({text.substr(start, pos - start), TokenKind::Punct, true});
    }
  }
  return tokens;
}

// The result is in ascending order, which the binary search in Scan::position_of depends on.
std::vector<std::size_t> word_positions(std::span<const Token> tokens) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == TokenKind::Word && tokens[i].kept) positions.push_back(i);
  }
  return positions;
}

// Builds the form in which words are compared: lowercase, with marks removed and some letter
// variants merged. It is for matching only; output always uses the token's own text.
std::string word_key(std::string_view word) {
  bool has_dotless = false;
  for (std::size_t pos = 0; pos < word.size();) {
    const text::Utf8Char c = text::decode_at(word, pos);
    if (c.cp == 0x131) {
      has_dotless = true;
      break;
    }
    pos += c.len;
  }
  std::string out;
  out.reserve(word.size());
  for (std::size_t pos = 0; pos < word.size();) {
    const text::Utf8Char c = text::decode_at(word, pos);
    pos += c.len;
    char32_t mapped[3];
    std::size_t n = 1;
    if (c.cp == U'I') {
      mapped[0] = has_dotless ? char32_t{0x131} : char32_t{U'i'};
    } else if (c.cp < 0xC0) {
      mapped[0] = (c.cp >= 'A' && c.cp <= 'Z') ? c.cp + 0x20 : c.cp;
    } else {
      n = text::full_lower(c.cp, mapped);
    }
    for (std::size_t i = 0; i < n; ++i) {
      char32_t m = mapped[i];
      // Drops Arabic vowel marks and the lengthening stroke, and the combining dot U+0307 that
      // full lowercasing of İ leaves after the i.
      if ((m >= 0x64B && m <= 0x65F) || m == 0x670 || m == 0x640 || m == 0x307) continue;
      // Merges ё into е, the alef variants into plain alef and the curly apostrophe into the
      // straight one, so "ещё" and "еще" share a key.
      if (m == 0x451)
        m = 0x435;
      else if (m == 0x622 || m == 0x623 || m == 0x625 || m == 0x671)
        m = 0x627;
      else if (m == 0x2019)
        m = U'\'';
      text::append_utf8(out, m);
    }
  }
  return out;
}

// Splits at spaces and skips empty pieces, so an empty phrase gives an empty list. The pieces are
// views into the phrase and are not folded.
std::vector<std::string_view> phrase_words(std::string_view phrase) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = phrase.find(' ', start);
    const std::string_view piece = phrase.substr(start, cut == std::string_view::npos ? cut : cut - start);
    if (!piece.empty()) words.push_back(piece);
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return words;
}

bool has_line_feed(const Token& token) { return token.text.find('\n') != std::string_view::npos; }

namespace {

// Plain spaces and dropped tokens are passed over, while a line break counts as a boundary, so
// words on two lines are never adjacent.
bool is_boundary(const Token& t) {
  if (!t.kept) return false;
  return t.kind != TokenKind::Space || has_line_feed(t);
}

}  // namespace

// The token at index itself is not considered, and nothing is returned when the start of the text
// is reached.
std::optional<std::size_t> boundary_before(std::span<const Token> tokens, std::size_t index) {
  for (std::size_t i = index; i > 0; --i) {
    if (is_boundary(tokens[i - 1])) return i - 1;
  }
  return std::nullopt;
}

std::optional<std::size_t> boundary_after(std::span<const Token> tokens, std::size_t index) {
  for (std::size_t i = index + 1; i < tokens.size(); ++i) {
    if (is_boundary(tokens[i])) return i;
  }
  return std::nullopt;
}

bool is_comma(char32_t c) { return c == U',' || c == 0x060C || c == 0x3001 || c == 0xFF0C; }

bool is_clause_end(char32_t c) {
  switch (c) {
    case U'.':
    case U'!':
    case U'?':
    case 0x2026:
    case U':':
    case U';':
    case 0x2014:
    case 0x3002:
    case 0xFF01:
    case 0xFF1F:
    case 0xFF1B:
    case 0x061B:
    case 0x061F:
      return true;
    default:
      return false;
  }
}

bool is_comma_token(std::span<const Token> tokens, std::optional<std::size_t> index) {
  if (!index || *index >= tokens.size()) return false;
  const Token& t = tokens[*index];
  return t.kind == TokenKind::Punct && is_comma(text::decode_at(t.text, 0).cp);
}

// Takes the index of the boundary before a word, not of the word itself; no boundary means the
// start of the text.
bool starts_clause(std::span<const Token> tokens, std::optional<std::size_t> boundary) {
  if (!boundary) return true;
  const Token& t = tokens[*boundary];
  if (t.kind == TokenKind::Punct) return is_clause_end(text::decode_at(t.text, 0).cp);
  if (t.kind == TokenKind::Space) return has_line_feed(t);
  return false;
}

// Computes the keys on each call, where Scan::phrase_at uses stored ones. The words must be
// adjacent: "scratch, that" does not match "scratch that", because the comma is the next boundary.
bool phrase_at(std::span<const Token> tokens, std::span<const std::size_t> positions, std::size_t w,
               std::span<const std::string_view> words) {
  const std::size_t k = words.size();
  if (w + k > positions.size()) return false;
  if (k == 0) return true;
  for (std::size_t i = 0; i < k; ++i) {
    if (word_key(tokens[positions[w + i]].text) != words[i]) return false;
    if (i > 0 && boundary_after(tokens, positions[w + i - 1]) != positions[w + i]) return false;
  }
  return true;
}

}  // namespace vorbellix::dictionary::disfluency
