/*
 * Counts, splits, replaces and joins words in UTF-8 text. The counting and splitting functions
 * make one pass with decode_at and keep a small state for the piece or word in progress, which has
 * to be closed once more after the loop. The joining functions trim their pieces and choose the
 * separator from the characters that meet.
 */
#include "text/words.hpp"

#include <algorithm>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::text {

std::size_t count_spaced_pieces(std::string_view text) {
  std::size_t pieces = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_at(text, i);
    i += std::max<std::size_t>(ch.len, 1);
    const bool space = is_white_space(ch.cp);
    if (!space && !in_piece) ++pieces;
    in_piece = !space;
  }
  return pieces;
}

std::size_t count_words(std::string_view text) {
  // The sum is whole pieces plus two thirds per dense character; counting both exactly as
  // integers and rounding the dense part up once gives the ceiling of the real-valued sum.
  std::size_t whole = 0;
  // Characters for which is_no_space_char holds, counted over the whole text and not per piece, so
  // rounding happens only once.
  std::size_t dense = 0;
  bool in_piece = false;
  bool piece_dense = false;         // the current piece has a dense character
  std::size_t piece_stretches = 0;  // stretches holding a letter or digit, between dense characters
  bool stretch_has_word = false;
  auto close_stretch = [&] {
    if (stretch_has_word) ++piece_stretches;
    stretch_has_word = false;
  };
  auto close_piece = [&] {
    if (!in_piece) return;
    close_stretch();
    // A piece without dense characters counts as one even if it is only punctuation. In a dense
    // piece only the stretches count: "abc漢字def" gives 2 stretches plus 2 for the two ideographs,
    // 4 in all.
    whole += piece_dense ? piece_stretches : 1;
    in_piece = false;
    piece_dense = false;
    piece_stretches = 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    pos += c.len;
    if (is_white_space(c.cp)) {
      close_piece();
      continue;
    }
    in_piece = true;
    if (is_no_space_char(c.cp)) {
      close_stretch();
      piece_dense = true;
      ++dense;
    } else if ((c.cp < 0x80 && (is_alphabetic(c.cp) || is_numeric(c.cp))) ||
               (c.cp >= 0xAA && (is_alphabetic(c.cp) || is_numeric(c.cp)))) {
      stretch_has_word = true;
    }
  }
  // Closes the last piece when the text does not end in white space.
  close_piece();
  // Adding 2 before dividing by 3 rounds up: 1 dense character gives 1, 2 give 2, 3 give 2 and 4
  // give 3.
  return whole + (dense * 2 + 2) / 3;
}

void replace_all(std::string& text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern is found at every position without moving `from`, so the loop below would not
  // end.
  if (pattern.empty()) return;
  std::size_t hit = text.find(pattern);
  if (hit == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (hit != std::string::npos) {
    out.append(text, from, hit - from);
    out.append(replacement);
    // The search goes on in the old text after the hit, so the replacement is never searched
    // itself and replacing "a" by "aa" ends. `text` stays unchanged until the swap.
    from = hit + pattern.size();
    hit = text.find(pattern, from);
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

std::vector<std::string> word_list(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  char32_t mapped[3];
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    pos += c.len;
    if (is_letter_or_digit(c.cp)) {
      // Mapped characters are not tested again, so the U+0307 that İ brings stays inside the word.
      // Anything other than a letter or digit splits: "don't" gives "don" and "t".
      const std::size_t n = full_lower(c.cp, mapped);
      for (std::size_t k = 0; k < n; ++k) append_utf8(current, mapped[k]);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string join_text_pieces(std::string_view first, std::string_view second) {
  const std::string_view a = trim(first);
  const std::string_view b = trim(second);
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  // One side from an unspaced script is enough to leave the space out, and an empty side never
  // leaves a stray one.
  if (!a.empty() && !b.empty() && !is_no_space_script(last_char(a).cp) && !is_no_space_script(decode_at(b, 0).cp)) {
    out.push_back(' ');
  }
  out.append(b);
  return out;
}

std::string join_pieces_capitalised(std::span<const std::string> pieces) {
  std::string result;
  bool first = true;
  for (const auto& raw : pieces) {
    const std::string_view answer = trim(raw);
    if (answer.empty()) continue;
    if (first) {
      result.assign(answer);
      first = false;
      continue;
    }
    std::string next(answer);
    const char32_t last = last_char(result).cp;
    const auto head = decode_at(next, 0);
    if (is_sentence_end(last, SentenceEnd::word) && is_lowercase(head.cp)) {
      // Letters on either side decide: after "Ağaç." the piece "istanbul" becomes "İstanbul".
      const bool turkic = has_turkic_letter(result) || has_turkic_letter(next);
      std::string upper;
      push_uppercase(upper, head.cp, turkic);
      // Replaces by the byte length of the old character, since the capital may be longer or
      // shorter.
      next.replace(0, head.len, upper);
    }
    result = join_text_pieces(result, next);
  }
  return result;
}

}  // namespace vorbellix::text
