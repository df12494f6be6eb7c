#include "core/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace vorbellix::core::white_space {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Every white-space code point is at most 3 bytes long in UTF-8, so only these forms need
// decoding; anything else is reported as "not white space" with its length 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b1 & 0xC0) != 0x80) return 0;
    const char32_t c = (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space code point that ends at `end` (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the code point starts further back
    return space_at(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (space_at(text, i) != 0) return true;
  return false;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace vorbellix::core::white_space
