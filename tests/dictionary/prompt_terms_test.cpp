/*
 * Checks which dictionary terms go into a prompt and in what order. Blank and repeated terms are
 * dropped, a ranking by use moves counted terms to the front, and the result is cut to fifty. The
 * log line about that cut depends on process-wide state, so its test first brings that state to a
 * known value.
 */
#include "dictionary/prompt_terms.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log.hpp"

namespace {

using namespace vorbellix::dictionary;
namespace log = vorbellix::core::log;

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < n; ++i) terms.push_back(fmt::format("term{}", i));
  return terms;
}

class PromptTerms : public ::testing::Test {};

TEST_F(PromptTerms, SelectionTable) {
  struct Row {
    const char* name;
    std::vector<std::string> terms;
    // Null means no ranking, which leaves the terms in settings order.
    std::shared_ptr<const TermRanking> ranking;
    std::vector<std::string> expected;
  };
  // Terms the ranking lacks come after the counted ones, so counts of c 5 and b 2 turn a, b, c
  // into c, b, a. Duplicates are compared by raw text, without trimming.
  const Row rows[] = {
      {"identical texts taken once", {"Rust", "Go", "Rust"}, nullptr, {"Rust", "Go"}},
      {"surrounding spaces make another text", {"Rust", " Rust "}, nullptr, {"Rust", " Rust "}},
      {"blank terms skipped", {"", "  ", "Zig"}, nullptr, {"Zig"}},
      {"ranking puts the most used first",
       {"a", "b", "c"},
       std::make_shared<const TermRanking>(TermRanking{{"c", 5}, {"b", 2}}),
       {"c", "b", "a"}},
      {"equal counts keep settings order",
       {"a", "b", "c"},
       std::make_shared<const TermRanking>(TermRanking{{"b", 1}, {"c", 1}}),
       {"b", "c", "a"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(prompt_terms(row.terms, row.ranking.get()), row.expected) << row.name;
  }
}

TEST_F(PromptTerms, WithoutRankingTheFirstFiftyInSettingsOrder) {
  const std::vector<std::string> terms = numbered(120);
  const std::vector<std::string> taken = prompt_terms(terms, nullptr);
  ASSERT_EQ(taken.size(), 50u);
  EXPECT_EQ(taken.front(), "term0");
  EXPECT_EQ(taken.back(), "term49");
}

TEST_F(PromptTerms, RankedTermsBeyondFiftyComeFirst) {
  const std::vector<std::string> terms = numbered(60);
  // term59 is the sixtieth term, so it would be lost if the cut to fifty came before the ranking.
  const TermRanking ranking{{"term59", 3}};
  EXPECT_EQ(prompt_terms(terms, &ranking).front(), "term59");
}

TEST_F(PromptTerms, SizeLoggedOncePerChange) {
  // The size last logged is the process's: set it to one this test does not use, whatever ran before.
  prompt_terms(numbered(119), nullptr);
  // Created after the call above, so the line that call may log is not among those counted.
  log::Capture capture;
  const auto lines = [&] {
    std::vector<std::string> out;
    for (const log::Record& r : capture.of("vorbellix_lib::dictionary")) out.push_back(r.message);
    return out;
  };
  prompt_terms(numbered(50), nullptr);
  EXPECT_TRUE(lines().empty()) << "exactly fifty terms never log";
  prompt_terms(numbered(120), nullptr);
  // The same size again must add no line; the next one comes when 120 turns to 121.
  prompt_terms(numbered(120), nullptr);
  EXPECT_EQ(lines(), (std::vector<std::string>{"dictionary: 50 of 120 terms in the prompt"}));
  prompt_terms(numbered(121), nullptr);
  EXPECT_EQ(lines().back(), "dictionary: 50 of 121 terms in the prompt");
  EXPECT_EQ(lines().size(), 2u);
}

}  // namespace
