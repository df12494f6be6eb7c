/*
 * Checks how given phrases are found in a line of text and cut out of it. find_phrases returns a
 * mode and a mask with one flag per unit, where a unit is a word in word mode and a character
 * other than white space in character mode. remove_phrases is held to the text that survives the
 * cut. Two tables drive these functions, and the last test pins the units that keep mask positions
 * in step with the text.
 */
#include "meeting/lines/echo_phrases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorbellix::meeting::testing {
namespace {

using lines::find_phrases;
using lines::remove_phrases;

// Lets a row spell its mask as text: '1' is covered, any other character is not.
std::vector<bool> coverage_mask_of(std::string_view bits) {
  std::vector<bool> out;
  for (char c : bits) out.push_back(c == '1');
  return out;
}

TEST(EchoPhrases, CoverageInWordAndCharacterMode) {
  struct Row {
    std::string name;
    std::string text;
    std::vector<std::string> phrases;
    bool word_mode;
    std::string mask;
  };
  // The shortest run that counts is four words or six characters. If the empty unit of "--" could
  // match, "alpha -- beta gamma" would make a run of four. In character mode the space has no
  // flag, so "abcdef gh" has eight.
  const std::vector<Row> rows = {
      {"four shared words are covered", "so we ship it on friday then", {"yes we ship it on friday"}, true, "0111110"},
      {"three shared words are not", "so we ship it today", {"we ship it"}, true, "00000"},
      {"case and punctuation do not matter", "Well, WE ship IT! now", {"we ship it now"}, true, "01111"},
      {"a word of punctuation never matches", "alpha -- beta gamma delta", {"alpha -- beta gamma"}, true, "00000"},
      {"runs from two phrases add up", "one two three four five six seven eight",
       {"one two three four", "five six seven eight"}, true, "11111111"},
      {"two words go character by character", "hello world", {"a long phrase saying hello world again"}, false,
       "1111111111"},
      {"six equal characters are covered", "abcdef gh", {"xabcdefx"}, false, "11111100"},
      {"five are not", "abcde gh", {"xabcdex"}, false, "0000000"},
      {"the order of the phrases does not matter", "one two three four five", {"zzz", "two three four five"}, true,
       "01111"},
      {"an empty text", "", {"anything"}, false, ""},
      {"no phrases", "a b c d", {}, true, "0000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto coverage = find_phrases(row.text, row.phrases);
    EXPECT_EQ(coverage.word_mode, row.word_mode);
    EXPECT_EQ(coverage.mask, coverage_mask_of(row.mask));
    // Coverage is a union over the phrases, so trying them backwards must give the same mask.
    std::vector<std::string> reversed(row.phrases.rbegin(), row.phrases.rend());
    EXPECT_EQ(find_phrases(row.text, reversed).mask, coverage.mask);
  }
}

TEST(EchoPhrases, RemovingThem) {
  struct Row {
    std::string name;
    std::string text;
    std::vector<std::string> phrases;
    std::optional<std::string> kept;
  };
  // Null means that too little is left after a cut: one letter is dropped, two are kept. The limit
  // applies only when something was covered, which is why " a " still gives "a" and an empty text
  // gives an empty string.
  const std::vector<Row> rows = {
      {"covered words go", "  so we ship it on friday then ", {"we ship it on friday"}, "so then"},
      {"nothing covered: trimmed text", "  hi  ", {"something else entirely"}, "hi"},
      {"nothing covered, even with one letter", " a ", {"b"}, "a"},
      {"everything covered", "we ship it on friday", {"we ship it on friday"}, std::nullopt},
      {"one letter left", "we ship it on friday x", {"we ship it on friday"}, std::nullopt},
      {"two letters left", "we ship it on friday xy", {"we ship it on friday"}, "xy"},
      {"punctuation left counts nothing", "we ship it on friday !!", {"we ship it on friday"}, std::nullopt},
      {"character mode drops all white space", "ab cdefghij", {"cdefgh"}, "abij"},
      {"character mode on a two-word line", "hello world", {"hello world"}, std::nullopt},
      {"an empty text comes back empty", "", {"we ship"}, ""},
      {"cyrillic words", "мы выпускаем релиз в пятницу утром", {"Мы выпускаем релиз в пятницу"}, "утром"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(remove_phrases(row.text, row.phrases), row.kept);
  }
}

TEST(EchoPhrases, UnitsStayAlignedWithTheText) {
  // A unit of pure punctuation stays as an empty string; dropping it would shift the later units
  // against the mask.
  EXPECT_EQ(lines::phrase_units("Hi, -- THERE", true), (std::vector<std::string>{"hi", "", "there"}));
  EXPECT_EQ(lines::phrase_units("a.b c", false), (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(lines::normalise_unit("ÉCOLE!"), "école");
  EXPECT_EQ(lines::normalise_unit("?!"), "");
}

}  // namespace
}  // namespace vorbellix::meeting::testing
