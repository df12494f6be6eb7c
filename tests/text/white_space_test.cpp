/*
 * Pins down which characters trim, contains_white_space and is_blank take as white space in UTF-8
 * text. A table of named rows feeds trim, and two plain tests add malformed bytes and blank text
 * for the other functions. Bytes that do not decode properly have to be left as they are.
 */
#include "text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorbellix::text {
namespace {

struct TrimRow {
  const char* name;
  std::string text;
  std::string trimmed;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of its raw bytes.
void PrintTo(const TrimRow& row, std::ostream* os) { *os << row.name; }

class Trim : public ::testing::TestWithParam<TrimRow> {};

TEST_P(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) { EXPECT_EQ(trim(GetParam().text), GetParam().trimmed); }

INSTANTIATE_TEST_SUITE_P(
    WhiteSpace, Trim,
    ::testing::Values(TrimRow{"empty", "", ""}, TrimRow{"ascii", " \t\n a b \r\v\f", "a b"},
                      TrimRow{"no_break_and_ideographic", "\u00a0\u3000x\u3000", "x"},
                      TrimRow{"next_line_and_separators", "\u0085\u2028y\u2029\u202f\u205f", "y"},
                      TrimRow{"em_space_and_ogham", "\u2003\u1680z\u200a", "z"},
                      TrimRow{"zero_width_space_is_not_white", "\u200bq\u200b", "\u200bq\u200b"},
                      TrimRow{"inner_space_kept", "a\u3000b", "a\u3000b"},
                      TrimRow{"broken_utf8_kept", "\xe3\x80 ", "\xe3\x80"},
                      TrimRow{"only_white", " \u3000\u00a0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A space written in more bytes than it needs is not well-formed UTF-8, so it is kept like any broken text.
TEST(WhiteSpace, OverlongFormsAreNotWhiteSpace) {
  EXPECT_EQ(trim("\xC0\xA0x\xE0\x80\xA0"), "\xC0\xA0x\xE0\x80\xA0");
  // The literal is split because \xA0b would be read as one longer hex escape.
  EXPECT_FALSE(contains_white_space("a\xC0\xA0" "b"));
  EXPECT_TRUE(contains_white_space("a\u3000b"));
  EXPECT_FALSE(is_blank("\xC1\x85"));
}

TEST(WhiteSpace, Blank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u2002 "));
  EXPECT_FALSE(is_blank(" auto"));
}

}  // namespace
}  // namespace vorbellix::text
