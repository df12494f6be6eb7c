/*
 * Line-based filtering that cuts code fence markers out of a text and keeps what stands between
 * them, and a scan for a letter or digit in any script. Both work on their argument alone, with no
 * shared state.
 */
#include "meeting/store/summary_text.hpp"

#include <vector>

#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::store {

namespace {

bool is_fence_line(std::string_view line) {
  const std::string_view t = text::trim(line);
  if (!t.starts_with("```")) return false;
  // Any other character after the backquotes makes the line content: "```json" is a fence, while
  // "```c++" and "``` js" are kept.
  for (const char c : t.substr(3)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::string strip_fence_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_fence_line(line)) kept.push_back(line);
    // After a last line without a feed this passes the end and stops the loop. A closing line feed
    // adds no empty line: "a\n" comes back as "a".
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

bool text_has_alnum(std::string_view text) {
  for (const char32_t c : text::to_u32(text))
    if (text::is_alphabetic(c) || text::is_numeric(c)) return true;
  return false;
}

}  // namespace vorbellix::meeting::store
