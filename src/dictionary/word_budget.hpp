#pragma once
// Cutting a long text that goes to a language model down to a word budget, preferring a sentence
// end. Characters of scripts written without spaces weigh two thirds of a word each.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::dictionary {

inline constexpr std::size_t kWordBudget = 1000;

struct ClippedText {
  std::string text;
  std::size_t words = 0;  // `count_words` of the whole input
  bool clipped = false;
};

// The byte offset of the first character at which the running word weight goes over `budget`, or
// none when the whole text stays within it. A run between white space weighs 1 at its start; a
// character of a script without spaces weighs two thirds and opens no word; the first letter or
// digit after such characters weighs 1. The sum is a 64-bit floating-point sum, as the budget has
// always been measured.
std::optional<std::size_t> word_budget_end(std::string_view text, std::size_t budget);

// The text cut at the last sentence end before the budget point when that keeps at least half of
// the budget, else at the budget point, with trailing white space trimmed.
ClippedText clip_to_word_budget(std::string_view text);

}  // namespace vorbellix::dictionary
