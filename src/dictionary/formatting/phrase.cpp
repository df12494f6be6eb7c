#include "dictionary/internal/formatting/phrase.hpp"

#include <unicode/uchar.h>

#include "dictionary/text.hpp"

namespace vorbellix::dictionary::formatting {

namespace {

// Outside a locale, İ is the only character whose full lower-case mapping differs from its simple
// one; the comparison handles it apart, so the simple mapping serves for everything else.
char32_t lower_one(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool chars_match(char32_t t, char32_t p) {
  if (t == p) return true;
  if (t == 0x130) return p == U'i';
  if ((t == 0x131 && p == U'I') || (t == U'I' && p == 0x131)) return true;
  if (p == 0x130) return false;
  return lower_one(t) == lower_one(p);
}

}  // namespace

char32_t match_key(char32_t c) {
  if (c == 0x130 || c == 0x131 || c == U'I') return U'i';
  return lower_one(c);
}

std::optional<std::size_t> match_phrase(std::string_view text, std::size_t at, std::string_view phrase) {
  std::size_t i = at;
  for (std::size_t j = 0; j < phrase.size();) {
    if (i >= text.size()) return std::nullopt;
    const Utf8Char p = decode_at(phrase, j);
    const Utf8Char t = decode_at(text, i);
    if (!chars_match(t.cp, p.cp)) return std::nullopt;
    i += t.len;
    j += p.len;
  }
  return i - at;
}

bool is_whole_word_span(std::string_view text, std::size_t start, std::size_t length) {
  if (length == 0) return false;
  const std::size_t end = start + length;
  if (start > 0 && continues_word(decode_at(text, prev_char_start(text, start)).cp, decode_at(text, start).cp)) {
    return false;
  }
  if (end < text.size() && continues_word(decode_at(text, prev_char_start(text, end)).cp, decode_at(text, end).cp)) {
    return false;
  }
  return true;
}

std::string_view previous_word(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0) {
    const std::size_t before = prev_char_start(text, start);
    if (!is_word_char(decode_at(text, before).cp)) break;
    start = before;
  }
  return text.substr(start);
}

}  // namespace vorbellix::dictionary::formatting
