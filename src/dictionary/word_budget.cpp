/*
 * Adds up word weights from left to right until the budget is passed, then walks back from that
 * point to see whether the nearest sentence end makes a better place to cut.
 */
#include "dictionary/word_budget.hpp"

#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::dictionary {

namespace {

constexpr double kDenseWeight = 0.6666666666666666;
constexpr double kEpsilon = 2.220446049250313e-16;

}  // namespace

std::optional<std::size_t> word_budget_end(std::string_view text, std::size_t budget) {
  const double limit = static_cast<double>(budget) + kEpsilon;
  double total = 0.0;
  bool in_run = false;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    if (text::is_white_space(c.cp)) {
      in_run = false;
      in_word = false;
    } else if (text::is_no_space_char(c.cp)) {
      total += kDenseWeight;
      in_word = false;
      // The run stays open but no word does, so the next letter or digit adds 1. In "ab 漢字cd" the
      // a adds 1, each ideograph two thirds and the c 1, about 3.33 in all.
      in_run = true;
    } else if (in_run && !in_word) {
      if (text::is_letter_or_digit(c.cp)) {
        total += 1.0;
        in_word = true;
      }
    } else if (!in_run) {
      total += 1.0;
      in_word = true;
      in_run = true;
    }
    if (total > limit) return pos;
    pos += c.len;
  }
  return std::nullopt;
}

ClippedText clip_to_word_budget(std::string_view text) {
  ClippedText result;
  result.words = text::count_words(text);
  const std::optional<std::size_t> point = word_budget_end(text, kWordBudget);
  if (!point) {
    result.text = std::string(text);
    return result;
  }
  std::size_t cut = *point;
  for (std::size_t pos = *point; pos > 0;) {
    pos = text::prev_char_start(text, pos);
    if (!text::is_sentence_end(text::decode_at(text, pos).cp, text::SentenceEnd::cut)) continue;
    const std::size_t after = pos + text::decode_at(text, pos).len;
    // Only the nearest sentence end is tried. With a budget of 1000 it must leave at least 500
    // words before it; otherwise the hard cut at the budget point stands.
    if (text::count_words(text.substr(0, after)) * 2 >= kWordBudget) cut = after;
    break;
  }
  result.text = std::string(text::trim_end(text.substr(0, cut)));
  result.clipped = true;
  return result;
}

}  // namespace vorbellix::dictionary
