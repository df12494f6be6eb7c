/*
 * Tidies white space in dictated text and capitalises its sentences. The capitalising scan carries
 * two flags from character to character: one waits for the next letter, the other remembers a stop
 * that counts only if white space follows. At that white space the abbreviation test reads the
 * output written so far.
 */
#include "dictionary/internal/formatting/sentences.hpp"

#include <algorithm>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::formatting {

namespace {

// Entries are in lower case and lack their final full stop, as the lookup strips it.
constexpr std::string_view kAbbreviations[] = {
    "e.g", "i.e", "etc", "mr",  "mrs", "ms", "dr", "prof", "vs", "approx", "ca", "st", "jr", "sr",
    "sra", "bzw", "usw", "vgl", "ggf", "inkl", "т.е", "т.д", "т.п", "т.к", "т.н", "др", "пр", "см",
    "ул",  "тыс", "млн", "ex",  "ecc", "pág", "np", "tj", "itd", "tzn", "itp", "ul", "nr",
};

}  // namespace

std::string collapse_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' && i > 0 && text[i - 1] == ' ') continue;
    // Runs of spaces are already down to one here, so a single removal is enough.
    if (c == '\n' && !out.empty() && out.back() == ' ') out.pop_back();
    out.push_back(c);
  }
  return std::string(text::trim(out));
}

std::string capitalize_sentences(std::string_view text, std::optional<std::string_view> language) {
  const bool turkic = text::is_turkic(language, text);
  std::string out;
  out.reserve(text.size() + 8);
  bool pending = true;
  bool after_stop = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    const std::string_view raw = text.substr(pos, c.len);
    pos += c.len;
    if (after_stop && text::is_white_space(c.cp)) {
      // Must run before the white space is appended, while the output still ends with the stop. A
      // capital that is already due stays due.
      const bool keep_clear = !pending && ends_with_abbreviation(out);
      out.append(raw);
      if (!keep_clear) pending = true;
    } else if (pending && text::is_letter(c.cp)) {
      text::push_uppercase(out, c.cp, turkic);
      pending = false;
    } else {
      out.append(raw);
    }
    if (text::is_sentence_end(c.cp, text::SentenceEnd::capitalise_at_once)) {
      pending = true;
      after_stop = false;
    } else {
      after_stop = text::is_sentence_end(c.cp, text::SentenceEnd::capitalise_after_space);
    }
  }
  return out;
}

bool ends_with_abbreviation(std::string_view text) {
  if (text.empty() || text.back() != '.') return false;
  const std::string_view before = text.substr(0, text.size() - 1);
  std::size_t start = before.size();
  while (start > 0) {
    const std::size_t p = text::prev_char_start(before, start);
    const char32_t c = text::decode_at(before, p).cp;
    // Inner full stops don't end the token, so "(e.g." yields "e.g".
    if (text::is_white_space(c) || c == U'"' || c == U'(' || c == 0xAB) break;
    start = p;
  }
  const std::string token = text::lowercase_text(before.substr(start), false);
  if (token.empty()) return false;
  // Treats initials as abbreviations, so "J. smith" gets no new capital after the stop.
  if (text::char_count(token) == 1) return true;
  return std::find(std::begin(kAbbreviations), std::end(kAbbreviations), token) != std::end(kAbbreviations);
}

}  // namespace vorbellix::dictionary::formatting
