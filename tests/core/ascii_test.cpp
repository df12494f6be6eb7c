/*
 * Checks that lower-casing and case-blind comparison touch only the letters A to Z and treat other
 * bytes as they are.
 */
#include "core/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vorbellix::core::ascii {
namespace {

TEST(AsciiLower, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    std::string_view lower;
  };
  // "@" and "[" are the neighbours of A and Z, "`" and "{" those of a and z, so a range off by one
  // shows. The literal is split after \xFF because a following A would be read as another hex
  // digit.
  const Row rows[] = {
      {"letters of a header name", "Content-Type", "content-type"},
      {"the bytes around A to Z stay", "@AZ[`az{", "@az[`az{"},
      {"UTF-8 letters stay byte for byte", "\xC3\x80\xC4\xB0 \xD0\x96", "\xC3\x80\xC4\xB0 \xD0\x96"},
      {"invalid bytes stay", "W\xFF" "AL", "w\xFF" "al"},
  };
  for (const Row& row : rows) EXPECT_EQ(lower(row.text), row.lower) << row.name;
}

TEST(AsciiLower, EqualIgnoringCase) {
  struct Row {
    const char* name;
    std::string_view a, b;
    bool equal;
  };
  // The two non-ASCII texts differ by 0x20 in their last byte, just as ASCII cases do, yet must
  // stay unequal.
  const Row rows[] = {
      {"header name in another case", "RANGE", "range", true},
      {"one letter more", "range", "ranges", false},
      {"non-ASCII letters are compared as bytes", "\xC3\x84", "\xC3\xA4", false},
      {"both empty", "", "", true},
  };
  for (const Row& row : rows) EXPECT_EQ(equal_ignoring_case(row.a, row.b), row.equal) << row.name;
}

}  // namespace
}  // namespace vorbellix::core::ascii
