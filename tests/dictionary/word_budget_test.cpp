/*
 * Checks where a text goes over a word budget and how it is then cut, at a late enough sentence
 * end or else at the budget point. The helpers build texts of known weight, so the cut can be
 * worked out by hand.
 */
#include "dictionary/word_budget.hpp"

#include <gtest/gtest.h>


namespace {

using namespace vorbellix::dictionary;

// `n` words "w1 w2 ..."; a full stop follows every word listed in `stops`.
std::string words(std::size_t n, std::initializer_list<std::size_t> stops = {}) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ' ';
    out += "w" + std::to_string(i);
    for (std::size_t s : stops)
      if (s == i) out += '.';
  }
  return out;
}

std::string ideographs(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "字";
  return out;
}

TEST(WordBudgetEnd, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t budget;
    std::optional<std::size_t> end;
  };
  // `end` is the byte offset of the first word that no longer fits, so "d" in "a b c d" gives 6.
  // An ideograph takes three bytes and weighs 2/3: 1500 of them fill 1000 words, and the next
  // starts at byte 4500.
  const Row rows[] = {
      {"within budget", "a b c", 3, std::nullopt},
      {"fourth word goes over", "a b c d", 3, 6},
      {"apostrophe and hyphen stay one word", "don't well-known", 2, std::nullopt},
      {"lone dash counts", "a - b", 2, 4},
      {"letter after ideographs opens a word", "字字ok", 2, 6},
      {"1500 ideographs weigh 1000", ideographs(1501), 1000, 1500 * 3},
  };
  for (const Row& row : rows) EXPECT_EQ(word_budget_end(row.text, row.budget), row.end) << row.name;
}

TEST(ClipToWordBudget, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::string kept;
    std::size_t words;
    bool clipped;
  };
  // A sentence end counts from half the budget on: word 500 is accepted, 499 is not. `words` is
  // the weight of the whole input, not of what is kept: 1600 ideographs give 1066.67, rounded up
  // to 1067. In the last row the stop comes at weight 600, past the half, so it wins.
  const Row rows[] = {
      {"short text unchanged", words(800), words(800), 800, false},
      {"exactly the budget unchanged", words(1000), words(1000), 1000, false},
      {"sentence end too early cuts at the budget point", words(1400, {300}), words(1000, {300}), 1400, true},
      {"sentence end after word 900 wins", words(1400, {900}), words(900, {900}), 1400, true},
      {"sentence end after word 500 still counts", words(1400, {500}), words(500, {500}), 1400, true},
      {"sentence end after word 499 is too early", words(1400, {499}), words(1000, {499}), 1400, true},
      {"chinese cut after 1500 characters", ideographs(1600), ideographs(1500), 1067, true},
      {"chinese full stop keeps the sentence", ideographs(900) + "。" + ideographs(900), ideographs(900) + "。", 1200,
       true},
  };
  for (const Row& row : rows) {
    const ClippedText r = clip_to_word_budget(row.text);
    EXPECT_EQ(r.text, row.kept) << row.name;
    EXPECT_EQ(r.words, row.words) << row.name;
    EXPECT_EQ(r.clipped, row.clipped) << row.name;
  }
}

}  // namespace
