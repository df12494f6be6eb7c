/*
 * Tests for Unicode white space and trims UTF-8 text by that test. trim_start walks forward and
 * trim_end walks back, both by whole characters, and trim and is_blank are built from them. The
 * trimmed results are views into the caller's bytes and must not outlive them.
 */
#include "text/white_space.hpp"

#include <unicode/uchar.h>

#include "text/utf8.hpp"

namespace vorbellix::text {

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_at(text, pos);
    if (!is_white_space(c.cp)) break;
    pos += c.len;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = prev_char_start(text, end);
    if (!is_white_space(decode_at(text, start).cp)) break;
    // prev_char_start moves back at least one byte for a non-zero position, so the loop ends; a
    // text of white space only reaches 0 and gives an empty view.
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

bool contains_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    if (is_white_space(c.cp)) return true;
    pos += c.len;
  }
  return false;
}

}  // namespace vorbellix::text
