/*
 * Checks how text is measured and glued together when scripts with and without spaces are mixed.
 * Each test walks its own table and names the failing row, so one wrong case does not hide the
 * others. count_words gives a number, while the join functions choose between a space and nothing
 * at each seam.
 */
#include "text/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vorbellix::text;

TEST(CountWords, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    std::size_t words;
  };
  // The ideograph rows fit two words for every three characters, rounded up once over the whole
  // text: in the last mixed row 4 ideographs give 2.67, so 3, and two latin runs make 5, where
  // rounding each piece would give 6.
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

TEST(JoinPieces, CapitalAfterSentenceEnd) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::string joined;
  };
  // In the Turkic row the first piece holds ş, ı and ğ, and the i that follows becomes a dotted İ.
  const std::vector<Row> rows = {
      {"lower start after a full stop", {"First one.", "second one."}, "First one. Second one."},
      {"no capital without a sentence end", {"first,", "second"}, "first, second"},
      {"empty answers skipped", {" a. ", "  ", "b"}, "a. B"},
      {"Turkic i", {"Bir şey ığ.", "istanbul"}, "Bir şey ığ. İstanbul"},
      {"ideographs joined without space", {"你好。", "世界"}, "你好。世界"},
      {"ellipsis counts", {"wait…", "then"}, "wait… Then"},
  };
  for (const auto& row : rows) EXPECT_EQ(join_pieces_capitalised(row.pieces), row.joined) << row.name;
}

}  // namespace
