/*
 * Checks the search for dictionary terms in a text and the edit distance used to compare strings.
 * Text and terms are both reduced to normal forms without case or punctuation, and matches are
 * reported as word ranges rather than byte offsets. The walk over the terms keeps its own position
 * and hands out one term at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/echo.hpp"
#include "dictionary/similarity.hpp"

namespace vorbellix::dictionary {
namespace {

using echo::TermMatch;

TEST(EchoTerms, WordsAndTheirNormalForms) {
  const auto words = echo::echo_words("  Hello, -- New-York!  ok ");
  EXPECT_EQ(words.words, (std::vector<std::string_view>{"Hello,", "--", "New-York!", "ok"}));
  // Each entry pairs an index into the raw words with a normal form. "--" has no normal form, so
  // the indexes jump from 0 to 2.
  EXPECT_EQ(words.keyed, (std::vector<echo::KeyedWord>{{0, "hello"}, {2, "newyork"}, {3, "ok"}}));
  EXPECT_TRUE(echo::echo_words("").words.empty());
}

TEST(EchoTerms, TermWalkSkipsTermsWithoutWords) {
  const std::vector<std::string> terms = {"New  York", "--", "", "Kubernetes"};
  echo::TermWords walk(terms);
  EXPECT_EQ(echo::next_term_words(walk), (std::vector<std::string>{"new", "york"}));
  EXPECT_EQ(echo::next_term_words(walk), (std::vector<std::string>{"kubernetes"}));
  EXPECT_EQ(echo::next_term_words(walk), std::nullopt);
  // Asked again on purpose: once the terms are used up, the walk must keep returning nothing.
  EXPECT_EQ(echo::next_term_words(walk), std::nullopt);
}

TEST(EchoTerms, FindingTerms) {
  struct Row {
    std::string name;
    std::vector<std::string> normals;
    std::vector<std::string> terms;
    // Each match is the first word and the number of words, so {3, 1} is the single word at index
    // 3.
    std::vector<TermMatch> matches;
  };
  // Longer terms claim their words first: "New York" takes words 0 and 1, leaving "York" only word
  // 3, although "York" is listed first. At equal length the dictionary order decides, so "b c"
  // takes word 1 and "a b" can no longer match.
  const std::vector<Row> rows = {
      {"longer term first, the shorter not again inside it", {"new", "york", "and", "york"}, {"York", "New York"},
       {{0, 2}, {3, 1}}},
      {"overlapping two-word terms: the first in the dictionary wins", {"a", "b", "c"}, {"b c", "a b"}, {{1, 2}}},
      {"a term longer than the text is skipped", {"new"}, {"New York City"}, {}},
      {"a term twice", {"x", "grafana", "y", "grafana"}, {"Grafana"}, {{1, 1}, {3, 1}}},
      {"normal forms of the terms", {"acmecorp"}, {"Acme-Corp"}, {{0, 1}}},
      {"no terms", {"a"}, {}, {}},
      {"sorted by start then length", {"k", "new", "york"}, {"New York", "k"}, {{0, 1}, {1, 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(echo::find_terms(row.normals, row.terms), row.matches);
  }
}

// The value is a distance: 0 means equal and 1 nothing in common. It is the number of edits
// divided by the longer length in characters, so "kitten" and "sitting" give 3 / 7, and one
// changed letter in "ёлка" gives 1 / 4. Two empty strings give 0 instead of a division by zero.
TEST(TextSimilarity, NormalisedEditDistance) {
  struct Row {
    std::string a, b;
    double distance;
  };
  const std::vector<Row> rows = {
      {"", "", 0.0},          {"abc", "abc", 0.0},      {"abc", "", 1.0},       {"abc", "xyz", 1.0},
      {"grafana", "grafanna", 1.0 / 8}, {"kitten", "sitting", 3.0 / 7}, {"newyork", "newyork", 0.0},
      {"ёлка", "елка", 0.25},  // characters, not bytes
  };
  for (const Row& r : rows) EXPECT_DOUBLE_EQ(text_similarity(r.a, r.b), r.distance) << r.a << " / " << r.b;
}

}  // namespace
}  // namespace vorbellix::dictionary
