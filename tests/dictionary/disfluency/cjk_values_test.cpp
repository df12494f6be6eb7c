/*
 * Checks how number words, time words and Chinese or Japanese values are recognised, and how two
 * values around a correction cue are judged to be a restatement. The word checks take single
 * words, while the CJK parser and finder work on raw UTF-8 text and report byte positions. The
 * last step combines them: text is tokenised, word positions are derived from those same tokens,
 * and the cue is addressed through these positions.
 */
#include "dictionary/internal/disfluency/cjk_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dictionary/disfluency/tokens.hpp"
#include "dictionary/language_table.hpp"

namespace {

using namespace vorbellix::dictionary::disfluency;
using vorbellix::dictionary::language_table::lang;

// A digit counts only when it leads the word, so "3点" is a number and "第3" is not. Letter case is
// ignored in Latin and Cyrillic, and an inflected form is accepted for some words ("ikiye") but
// not for others ("birden").
TEST(NumberWords, Table) {
  const struct {
    const char* word;
    bool want;
  } rows[] = {
      {"42", true},     {"3rd", true},     {"seven", true},   {"dreißig", true}, {"ikiye", true},
      {"3点", true},    {"第3", false},    {"birden", false}, {"seventh", false}, {"Seven", true},
      {"ПЯТЬ", true},   {"", false},       {"п'ять", true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_number_word(r.word), r.want) << r.word;
}

// An ending is accepted only on top of a time word: "내일까지" matches, while its ending "까지" alone
// does not.
TEST(TimeWords, Table) {
  const struct {
    const char* word;
    bool want;
  } rows[] = {
      {"tuesday", true}, {"завтра", true}, {"내일까지", true}, {"cumartesiden", true},
      {"까지", false},   {"table", false}, {"днём", true},     {"yarın", true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_time_word(r.word), r.want) << r.word;
}

// A native numeral such as "두" needs its counter after it on the same line, so the end of the text
// and a line feed both reject it. A digit needs no counter.
TEST(NumberAt, KoreanCounters) {
  const struct {
    const char* name;
    std::string text;
    bool want;
  } rows[] = {
      {"native numeral and counter", "두 개", true},
      {"at the end", "두", false},
      {"before a line break", "두\n개", false},
      {"digit", "3", true},
  };
  for (const auto& r : rows) {
    const auto tokens = tokenize(r.text);
    EXPECT_EQ(is_number_at(tokens, 0), r.want) << r.name;
  }
}

TEST(ParseCjkValue, Table) {
  const struct {
    const char* name;
    std::string text;
    std::optional<CjkValueKind> kind;
    std::string marker;
    // Counted in bytes, not characters: "3点钟" is 1 + 3 + 3 = 7, and the full-width "１０分钟" is 4 × 3
    // = 12.
    std::size_t length;
  } rows[] = {
      {"longest counter", "3点钟开会", CjkValueKind::Count, "点钟", 7},
      {"numeral and counter", "三个人", CjkValueKind::Count, "个", 6},
      {"full-width digits", "１０分钟", CjkValueKind::Count, "分钟", 12},
      {"Japanese weekday", "水曜日に", CjkValueKind::JapaneseWeekday, "", 9},
      {"Chinese weekday", "星期四", CjkValueKind::ChineseWeekday, "星期", 9},
      {"Chinese weekday short prefix", "周三见", CjkValueKind::ChineseWeekday, "周", 6},
      {"numeral without counter", "三", std::nullopt, "", 0},
      {"weekday without suffix", "月曜", std::nullopt, "", 0},
      {"no value", "明天", std::nullopt, "", 0},
      {"empty", "", std::nullopt, "", 0},
  };
  for (const auto& r : rows) {
    const auto v = parse_cjk_value(r.text);
    // Both optionals must agree before the lines below dereference them. A mismatch ends the whole
    // test, so later rows are not run.
    ASSERT_EQ(v.has_value(), r.kind.has_value()) << r.name;
    if (!v) continue;
    EXPECT_EQ(v->kind, *r.kind) << r.name;
    EXPECT_EQ(v->marker, r.marker) << r.name;
    EXPECT_EQ(v->length, r.length) << r.name;
  }
}

TEST(FindCjkValue, Table) {
  // The pattern has length 0 yet matches a six-byte value, so the search goes by kind and marker,
  // not by length.
  const CjkValue point{CjkValueKind::Count, "点", 0};
  const std::string text = "我们三点半还是四点";
  const auto found = find_cjk_value(text, point);
  ASSERT_TRUE(found);
  // The result is a pair of begin and end byte offsets, here 21 and 27. The earlier "三点半" is
  // passed over, because "半" makes it a different time.
  EXPECT_EQ(text.substr(found->first, found->second - found->first), "四点");
  EXPECT_FALSE(find_cjk_value("快一点", point));
  EXPECT_TRUE(find_cjk_value("一点", point));
  const CjkValue xingqi{CjkValueKind::ChineseWeekday, "星期", 0};
  // The marker has to be equal, so a weekday written with "周" is no match for one written with
  // "星期".
  EXPECT_FALSE(find_cjk_value("周三", xingqi));
  EXPECT_TRUE(find_cjk_value("下星期三", xingqi));
  const CjkValue weekday{CjkValueKind::JapaneseWeekday, "", 0};
  EXPECT_TRUE(find_cjk_value("来週の月曜日", weekday));
  EXPECT_FALSE(find_cjk_value("曜日", weekday));
}

TEST(ValueRestatement, Table) {
  const struct {
    const char* name;
    std::string text;
    std::size_t cue, cue_words;
    std::optional<std::string> language;
    bool want;
  } rows[] = {
      {"numbers around i mean", "at five, I mean, at six", 2, 2, std::string("en"), true},
      {"time words", "on Tuesday, no, Wednesday", 2, 1, std::string("en"), true},
      {"two names", "with Anna, sorry, Maria", 2, 1, std::string("en"), true},
      {"no values", "I like tea, I mean, really", 3, 2, std::string("en"), false},
      {"no word before", "no, six", 0, 1, std::string("en"), false},
      {"nothing after", "five, no", 1, 1, std::string("en"), false},
      {"Chinese values", "三点，不对，四点", 1, 1, std::string("zh"), true},
      {"Chinese different kinds", "三点，不对，星期四", 1, 1, std::string("zh"), false},
      {"Russian prepositions without language", "в пять, то есть, в шесть", 2, 2, std::nullopt, true},
  };
  for (const auto& r : rows) {
    const auto tokens = tokenize(r.text);
    const auto positions = word_positions(tokens);
    EXPECT_EQ(is_value_restatement(tokens, positions, r.cue, r.cue_words, lang(r.language)), r.want) << r.name;
  }
}

// Without a language the lists are joined, 20 English entries and then 26 Russian ones, which puts
// the first Russian entry at index 20. The size is asserted first because the indexing below
// depends on it.
TEST(Prepositions, NoLanguageIsEnglishThenRussian) {
  const auto none = prepositions_for(std::nullopt);
  ASSERT_EQ(none.size(), 20u + 26u);
  EXPECT_EQ(none.front(), "at");
  EXPECT_EQ(none[20], "в");
  EXPECT_EQ(prepositions_for("pt_BR").front(), "a");
  EXPECT_TRUE(prepositions_for("sv").empty());
}

}  // namespace
