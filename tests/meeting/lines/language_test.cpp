/*
 * Checks how the language of a text is told from its scripts and, where several languages share a
 * script, from the votes of common words. detect_language and non_latin_language run over the same
 * rows because their answers may differ for one text. The later tests pin what such answers rest
 * on: the script counts, the ranking of Latin-script languages and the Cyrillic votes.
 */
#include "meeting/lines/language.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorbellix::meeting::testing {
namespace language_test {

using lines::count_scripts;
using lines::detect_language;
using lines::non_latin_language;

// Repeats a whole string, so a character of several UTF-8 bytes such as 中 can be repeated too.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct LanguageRow {
  std::string name;
  std::string text;
  std::optional<std::string> detected;
  std::optional<std::string> non_latin;
};

TEST(MeetingLanguage, DetectsAndNamesNonLatinText) {
  // Votes need both a minimum and a lead: three for English are too few, and five for German
  // against four for English decide nothing. Eleven Latin words outweigh six Han characters, but
  // eight do not.
  const std::vector<LanguageRow> rows = {
      {"empty", "", std::nullopt, std::nullopt},
      {"digits and punctuation", "12, 34 -- 56!", std::nullopt, std::nullopt},
      {"two Latin words", "Good morning", std::nullopt, std::nullopt},
      {"three English votes", "the cat and the dog", std::nullopt, std::nullopt},
      {"four English votes and one Dutch", "the cat and the dog is here", "English", std::nullopt},
      {"German five against English four", "der die das und ist the and is to", std::nullopt, std::nullopt},
      {"Japanese", "これは日本語です", "Japanese", "Japanese"},
      {"ten Han with one kana", repeat("中", 10) + "の", "Chinese", "Japanese"},
      {"three Han alone", "中文字", std::nullopt, "Chinese"},
      {"Cyrillic without clues", "слон пингвин жираф носорог", "Russian", std::nullopt},
      {"Ukrainian letters", "їжак і білка гуляють", "Ukrainian", "Ukrainian"},
      {"Russian words", "что это было вчера", "Russian", "Russian"},
      {"upper case votes", "THE AND IS TO", "English", std::nullopt},
      {"Korean", "안녕하세요 여러분 오늘 회의를 시작합니다", "Korean", "Korean"},
      {"Hindi", "नमस्ते आज की बैठक शुरू", "Hindi", "Hindi"},
      {"Arabic", "مرحبا بكم في اجتماع اليوم", "Arabic", "Arabic"},
      {"ten Latin words and six Han: Latin dominant, stop words decide",
       "the plan is to ship and we have it done now 中文字中文字", "English", std::nullopt},
      {"equal Latin and cjk scores: cjk dominant", "one two three four five six seven eight 中文字中文字", "Chinese", "Chinese"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(detect_language(r.text), r.detected) << r.name;
    EXPECT_EQ(non_latin_language(r.text), r.non_latin) << r.name;
  }
}

TEST(MeetingLanguage, CountsScriptRuns) {
  struct Row {
    std::string text;
    lines::ScriptCounts counts;
  };
  // Latin is counted in runs, Han and kana in characters. Digits do not end a run, so "abc123def"
  // counts 1, while the apostrophe does, so "don't" counts 2.
  const std::vector<Row> rows = {
      {"", {}},
      {"abc123def", {.latin = 1}},
      {"don't", {.latin = 2}},
      {"abγdef", {.latin = 1}},  // a Greek letter neither starts nor ends a Latin word
      {"abcжзи", {.latin = 1, .cyrillic = 1}},
      {"これは日本語です", {.han = 3, .kana = 5}},
      {"مَرحبا", {.arabic = 1}},  // a vowel mark keeps the run
      {"x\u00b2y", {.latin = 1}},  // a number (No) keeps the run
  };
  for (const auto& r : rows) EXPECT_EQ(count_scripts(r.text), r.counts) << r.text;
  // The cjk figure is not the plain sum: three Han and five kana give 6, not 8.
  EXPECT_EQ(lines::script_count(count_scripts("これは日本語です"), "cjk"), 6u);
}

TEST(MeetingLanguage, LatinVotesKeepTableOrderOnTies) {
  // Without a vote all nine languages tie, so the ranking must show the table's own order.
  const auto ranked = lines::latin_language("");
  ASSERT_EQ(ranked.size(), 9u);
  EXPECT_EQ(ranked[0].first, "English");
  EXPECT_EQ(ranked[8].first, "Turkish");
  const auto spanish = lines::latin_language("también está muy bien, el perro");
  EXPECT_EQ(spanish[0], (std::pair<std::string, std::uint64_t>{"Spanish", 4}));
}

TEST(MeetingLanguage, CyrillicVotesCountApostropheWords) {
  // Here the apostrophe stays inside the word: м'ясо votes once and що twice, which makes 3.
  EXPECT_EQ(lines::cyrillic_votes("м'ясо що що", {"що", "м'ясо"}), 3u);
  // Null means no clue was found; the row of clue-free Cyrillic words above shows detect_language
  // still answering Russian.
  EXPECT_EQ(lines::cyrillic_language("слон"), std::nullopt);
}

}  // namespace language_test
}  // namespace vorbellix::meeting::testing
