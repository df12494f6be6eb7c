// Offsets in UTF-16 units and code points over UTF-8 text.
#include "platform/text_units.hpp"

#include <gtest/gtest.h>

namespace vorbellix::platform::text_units {
namespace {

TEST(TextUnits, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t utf16, code_points;
  };
  const Row rows[] = {
      {"ascii", "abc", 3, 3},
      {"two-byte letters", "\u00E9t\u00E9", 3, 3},
      {"an emoji takes a surrogate pair", "a\U0001F600b", 4, 3},
      {"a stray byte counts one", "a\xFF" "b", 3, 3},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(utf16_length(r.text), r.utf16) << r.name;
    EXPECT_EQ(code_point_count(r.text), r.code_points) << r.name;
  }
  const std::string t = "a\U0001F600b";
  EXPECT_EQ(byte_at_utf16(t, 3), 5u);
  EXPECT_EQ(byte_at_utf16(t, 2), 5u);  // inside the pair: rounds up past the character
  EXPECT_EQ(byte_at_code_point(t, 2), 5u);
  EXPECT_EQ(code_points_to_utf16(t, 2), 3);
  EXPECT_EQ(utf16_to_code_points(t, 3), 2);
  EXPECT_EQ(byte_at_utf16(t, 99), t.size());
}

}  // namespace
}  // namespace vorbellix::platform::text_units
