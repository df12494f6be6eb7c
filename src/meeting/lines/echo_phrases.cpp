/*
 * Finds the stretches of a text that repeat part of a known phrase and cuts them out. Text and
 * phrases are split into units, either words or single characters, and compared in normalised
 * form. find_phrases marks the matching units in a mask, and remove_phrases splits the text again
 * in the same mode and keeps the unmarked ones. Both splits must go through echo_units_of, because
 * mask positions are unit indexes.
 */
#include "meeting/lines/echo_phrases.hpp"

#include <algorithm>

#include "dictionary/learn/align.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::lines {

namespace {

bool is_echo_phrase_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// The characters of the text other than white space, each as its own slice.
std::vector<std::string_view> echo_phrase_chars(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char ch = text::decode_at(text, pos);
    if (!text::is_white_space(ch.cp)) out.push_back(text.substr(pos, ch.len));
    pos += ch.len;
  }
  return out;
}

// The slices point into the text, which must outlive them.
std::vector<std::string_view> echo_units_of(std::string_view text, bool word_mode) {
  return word_mode ? dictionary::learn::split_words(text) : echo_phrase_chars(text);
}

}  // namespace

// Punctuation is dropped before lower-casing, so "Hello," becomes "hello" and a unit of
// punctuation alone becomes empty.
std::string normalise_unit(std::string_view unit) {
  std::string kept;
  for (std::size_t pos = 0; pos < unit.size();) {
    const text::Utf8Char ch = text::decode_at(unit, pos);
    if (is_echo_phrase_char(ch.cp)) kept.append(unit.substr(pos, ch.len));
    pos += ch.len;
  }
  return text::lowercase_full_mapping(kept);
}

std::vector<std::string> phrase_units(std::string_view text, bool word_mode) {
  std::vector<std::string> out;
  // Empty units are kept, since dropping them would shift the indexes against the mask.
  for (const std::string_view unit : echo_units_of(text, word_mode)) out.push_back(normalise_unit(unit));
  return out;
}

PhraseCoverage find_phrases(std::string_view text, std::span<const std::string> phrases) {
  PhraseCoverage out;
  // The text alone picks the mode, and the phrases are then split the same way.
  out.word_mode = dictionary::learn::split_words(text).size() > 2;
  const std::vector<std::string> t = phrase_units(text, out.word_mode);
  const std::size_t n = t.size();
  out.mask.assign(n, false);
  const std::size_t least = out.word_mode ? kEchoRunWords : kEchoRunChars;
  for (const std::string& phrase : phrases) {
    const std::vector<std::string> u = phrase_units(phrase, out.word_mode);
    for (std::size_t l = 0; l < n; ++l) {
      if (t[l].empty()) continue;
      for (std::size_t m = 0; m < u.size(); ++m) {
        // Tries each pair of starts and extends the match as far as it goes. Text units a b c x
        // against phrase units z a b c match from l = 0, m = 1 with r = 3, which marks units 0 to
        // 2 if least is at most 3. An empty unit ends a run, and a run stays within one phrase.
        std::size_t r = 0;
        while (l + r < n && m + r < u.size() && !t[l + r].empty() && t[l + r] == u[m + r]) ++r;
        if (r >= least)
          std::fill(out.mask.begin() + static_cast<std::ptrdiff_t>(l),
                    out.mask.begin() + static_cast<std::ptrdiff_t>(l + r), true);
      }
    }
  }
  return out;
}

std::optional<std::string> remove_phrases(std::string_view text, std::span<const std::string> phrases) {
  const PhraseCoverage coverage = find_phrases(text, phrases);
  if (std::find(coverage.mask.begin(), coverage.mask.end(), true) == coverage.mask.end())
    return std::string(text::trim(text));
  const std::vector<std::string_view> units = echo_units_of(text, coverage.word_mode);
  std::string kept;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (coverage.mask[i]) continue;
    // Words are rejoined with single spaces; in character mode the white space is already gone.
    if (coverage.word_mode && !kept.empty()) kept.push_back(' ');
    kept.append(units[i]);
  }
  std::size_t alphanumerics = 0;
  for (std::size_t pos = 0; pos < kept.size();) {
    const text::Utf8Char ch = text::decode_at(kept, pos);
    if (is_echo_phrase_char(ch.cp)) ++alphanumerics;
    pos += ch.len;
  }
  // Punctuation is never marked, so it can outlast the words around it; a remainder with fewer
  // than two letters or digits counts as nothing left. A text without matches returned earlier and
  // doesn't face this test.
  if (alphanumerics < 2) return std::nullopt;
  return std::string(text::trim(kept));
}

}  // namespace vorbellix::meeting::lines
