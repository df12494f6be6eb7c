#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::core::regex {
namespace {

// Every match of a scan from the start, each taken from where the last one ended (one character
// on after an empty one), as the rule steps scan.
std::vector<Match> every_match(const Pattern& re, std::string_view text) {
  std::vector<Match> out;
  std::size_t search = 0;
  while (search <= text.size()) {
    auto m = re.find(text, search);
    if (!m) break;
    const auto [from, to] = m->groups[0];
    out.push_back(*m);
    search = to > from ? to : to + 1;
    while (search < text.size() && (static_cast<unsigned char>(text[search]) & 0xC0) == 0x80) ++search;
  }
  return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Machine code and the interpreter find the same matches and groups, on valid and invalid UTF-8,
// with empty matches, look-behind, case folding beyond ASCII and patterns that hit the limits.
TEST(RegexMatching, MachineCodeFindsWhatTheInterpreterFinds) {
  struct Row {
    const char* name;
    std::string pattern;
    std::string text;
    bool caseless = false;
  };
  const std::string words = repeated("we failed the build and fail again ", 200);
  const Row rows[] = {
      {"words with an optional group", "fail(ed)?", words},
      {"caseless Cyrillic", "привет", "Привет, ПРИВЕТ и привет", true},
      {"named groups", "(?<first>\\w+) (?<second>\\w+)", "one two three four five"},
      {"empty matches step over characters", "x*", "axxbя€c"},
      {"look-behind", "(?<=a)b", "ab cb ab"},
      {"word boundaries in Unicode text", "\\bкот\\b", "кот котик кот"},
      {"invalid bytes in the text", "b+", "a\xFF" "bb\xC3" "bb\xE2\x82" "b"},
      {"anchors", "^\\w+|\\w+$", "first middle last"},
      {"a group that does not take part", "(a)|(b)", "ab ba"},
      {"catastrophic backtracking runs into the limit", "(a+)+$", repeated("a", 40) + "b"},
      {"deep repetition of a group", "(a|b)*c", repeated("ab", 20000) + "c"},
      {"no match at all", "zzz", words},
  };
  for (const Row& row : rows) {
    auto jit = Pattern::compile(row.pattern, {.caseless = row.caseless});
    auto interpreted = Pattern::compile(row.pattern, {.caseless = row.caseless, .jit = false});
    ASSERT_TRUE(jit) << row.name << ": " << jit.error();
    ASSERT_TRUE(interpreted) << row.name;
    const auto a = every_match(*jit, row.text);
    const auto b = every_match(*interpreted, row.text);
    ASSERT_EQ(a.size(), b.size()) << row.name;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].groups, b[i].groups) << row.name << ", match " << i;
  }
}

TEST(RegexMatching, ScanFindsEveryMatchOfALongText) {
  const std::string text = repeated("we failed, ", 5000);
  auto re = Pattern::compile("fail(ed)?");
  ASSERT_TRUE(re);
  const auto all = every_match(*re, text);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.back().groups[0], (std::pair<std::size_t, std::size_t>{text.size() - 8, text.size() - 2}));
  EXPECT_EQ(all.back().groups[1], (std::pair<std::size_t, std::size_t>{text.size() - 4, text.size() - 2}));
  EXPECT_FALSE(re->find(text, text.size() + 1));
}

}  // namespace
}  // namespace vorbellix::core::regex
