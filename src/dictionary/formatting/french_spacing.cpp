#include "dictionary/formatting/french_spacing.hpp"

#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::formatting {

namespace {

bool is_high_mark(char32_t c) { return c == U':' || c == U'!' || c == U'?' || c == U';'; }

// What may follow a mark for it to end a word, besides white space and the end of the text.
bool closes_after_mark(char32_t c) { return c == U'!' || c == U'"' || c == U')' || c == U'?' || c == 0xBB; }

// What may stand before the spaces for the mark to be spaced.
bool spaced_after(char32_t c) {
  return text::is_alphabetic(c) || text::is_numeric(c) || c == U'"' || c == U')' || c == 0xBB || c == 0x2026;
}

}  // namespace

std::string french_spacing(std::string_view text) {
  const std::u32string in = text::to_u32(text);
  std::u32string out;
  out.reserve(in.size() + 4);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    const bool ends_word = i + 1 == in.size() || text::is_white_space(in[i + 1]) || closes_after_mark(in[i + 1]);
    if (!is_high_mark(c) || !ends_word) {
      out.push_back(c);
      continue;
    }
    std::size_t spaces = 0;
    while (spaces < out.size() && out[out.size() - 1 - spaces] == U' ') ++spaces;
    if (spaces == out.size() || spaces >= 2 || !spaced_after(out[out.size() - 1 - spaces])) {
      out.push_back(c);
      continue;
    }
    out.resize(out.size() - spaces);
    out.push_back(c == U':' ? char32_t{0xA0} : char32_t{0x202F});
    out.push_back(c);
  }
  return text::to_utf8(out);
}

}  // namespace vorbellix::dictionary::formatting
