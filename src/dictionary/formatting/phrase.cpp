/*
 * Compares a spoken phrase with the text at a byte offset, ignoring case and the dot of the
 * Turkish i where the pairing allows it, and tests whether a span of text stands as a whole word.
 */
#include "dictionary/internal/formatting/phrase.hpp"

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::formatting {

namespace {

bool chars_match(char32_t t, char32_t p) {
  if (t == p) return true;
  if (t == 0x130) return p == U'i';
  if ((t == 0x131 && p == U'I') || (t == U'I' && p == 0x131)) return true;
  if (p == 0x130) return false;
  return text::simple_lower(t) == text::simple_lower(p);
}

}  // namespace

// Folds all four forms of i to one key, which is coarser than chars_match: characters that match
// share a key, but an equal key doesn't prove a match.
char32_t match_key(char32_t c) {
  if (c == 0x130 || c == 0x131 || c == U'I') return U'i';
  return text::simple_lower(c);
}

std::optional<std::size_t> match_phrase(std::string_view text, std::size_t at, std::string_view phrase) {
  std::size_t i = at;
  for (std::size_t j = 0; j < phrase.size();) {
    if (i >= text.size()) return std::nullopt;
    const text::Utf8Char p = text::decode_at(phrase, j);
    const text::Utf8Char t = text::decode_at(text, i);
    if (!chars_match(t.cp, p.cp)) return std::nullopt;
    // Each side advances by its own length, since a matching İ takes two bytes and i one; the
    // result counts bytes of the text.
    i += t.len;
    j += p.len;
  }
  return i - at;
}

bool is_whole_word_span(std::string_view text, std::size_t start, std::size_t length) {
  if (length == 0) return false;
  const std::size_t end = start + length;
  if (start > 0 && text::continues_word(text::decode_at(text, text::prev_char_start(text, start)).cp, text::decode_at(text, start).cp)) {
    return false;
  }
  if (end < text.size() && text::continues_word(text::decode_at(text, text::prev_char_start(text, end)).cp, text::decode_at(text, end).cp)) {
    return false;
  }
  return true;
}

// Empty when the text ends in something other than a word character.
std::string_view previous_word(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0) {
    const std::size_t before = text::prev_char_start(text, start);
    if (!text::is_word_char(text::decode_at(text, before).cp)) break;
    start = before;
  }
  return text.substr(start);
}

}  // namespace vorbellix::dictionary::formatting
