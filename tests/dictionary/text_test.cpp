/*
 * Checks the text helpers on mixed scripts: counting words, joining pieces, changing case, walking
 * UTF-8 and telling where a word goes on. Ideographs are the special case throughout, since they
 * are written without spaces, while Hangul behaves like Latin.
 */
#include "dictionary/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary;

TEST(CountWords, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    std::size_t words;
  };
  // An ideograph weighs two thirds of a word, and the total is rounded up once: seven give 4.67,
  // so 5. "会议ok" twice is 4 × 2/3 + 2 = 4.67, also 5; rounding each piece would give 6.
  const Row rows[] = {
      {"empty", "", 0},
      {"white space only", " \t\n ", 0},
      {"three plain words", "one two three", 3},
      {"six ideographs", "我们明天开会", 4},
      {"seven ideographs round up", "我们明天去开会", 5},
      {"ideographs then latin", "会议ok", 3},
      {"two mixed pieces round once", "会议ok 会议ok", 5},
      {"korean separates with spaces", "나는 학교에 간다", 3},
      {"punctuation pieces count", "— -", 2},
      {"no-break space separates", "a\u00a0b", 2},
  };
  for (const Row& row : rows) EXPECT_EQ(count_words(row.text), row.words) << row.name;
}

TEST(JoinTextPieces, Table) {
  struct Row {
    const char* name;
    std::string_view first, second, joined;
  };
  // White space at the seam is trimmed first; an ideograph or fullwidth mark on either side then
  // means no space is put in.
  const Row rows[] = {
      {"latin pieces take one space", "Good ", " morning", "Good morning"},
      {"ideograph then latin", "我们", "ok", "我们ok"},
      {"latin then fullwidth comma", "ok", "，好", "ok，好"},
      {"blank first piece", "  ", "text", "text"},
      {"both empty", "", "", ""},
      {"hangul joins with a space", "안녕", "하세요", "안녕 하세요"},
  };
  for (const Row& row : rows) EXPECT_EQ(join_text_pieces(row.first, row.second), row.joined) << row.name;
}

TEST(CaseMapping, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    bool turkic;
    std::string_view upper, lower;
  };
  const Row rows[] = {
      {"plain i", "i", false, "I", "i"},
      {"turkic i", "i", true, "\u0130", "i"},
      {"dotless i always gives I", "\u0131", false, "I", "\u0131"},
      {"capital I turkic lowers to dotless", "I", true, "I", "\u0131"},
      {"dotted capital lowers to a single i", "\u0130", false, "\u0130", "i"},
      {"sharp s grows", "straße", false, "STRASSE", "straße"},
      {"cyrillic", "Ёлка", false, "ЁЛКА", "ёлка"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(uppercase_text(row.text, row.turkic), row.upper) << row.name;
    EXPECT_EQ(lowercase_text(row.text, row.turkic), row.lower) << row.name;
  }
  EXPECT_EQ(capitalize_first("istanbul", true), "\u0130stanbul");
  EXPECT_EQ(fold_key("ЁЖИК Straße"), "ежик straße");
  // Folding keeps the combining dot as a second code point, where lowercase_text gives a single
  // "i", so the two results cannot be compared with each other.
  EXPECT_EQ(fold_key("\u0130"), "i\u0307");
}

TEST(Utf8, InvalidBytesAdvanceOneAtATime) {
  // C3 lacks its continuation byte and E2 82 is cut short, so each of the five bytes counts as one
  // character. Walking back from the end must likewise step over one byte.
  const std::string bad = "a\xC3(\xE2\x82";
  EXPECT_EQ(char_count(bad), 5u);
  EXPECT_EQ(decode_at(bad, 1).cp, 0xFFFDu);
  EXPECT_EQ(prev_char_start("aé", 3), 1u);
  EXPECT_EQ(prev_char_start(bad, bad.size()), bad.size() - 1);
}

TEST(CharacterClasses, Table) {
  struct Row {
    const char* name;
    char32_t a, b;
    bool continues;
  };
  const Row rows[] = {
      {"latin letters", U'a', U'b', true},
      {"letter and digit", U'a', U'1', true},
      {"underscore", U'_', U'x', true},
      {"letter and space", U'a', U' ', false},
      {"ideographs never continue", U'我', U'们', false},
      {"latin then ideograph", U'a', U'们', false},
      {"cyrillic", U'ж', U'и', true},
      {"superscript two is numeric", U'x', U'²', true},
      {"hangul continues", U'안', U'녕', true},
  };
  for (const Row& row : rows) EXPECT_EQ(continues_word(row.a, row.b), row.continues) << row.name;
}

}  // namespace
