/*
 * Checks case mapping where the answer depends on the language, the place in the word or the
 * function chosen, such as dotted and dotless i, sharp s and the final sigma.
 */
#include "text/case.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::text;

TEST(CaseMapping, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    bool turkic;
    std::string_view upper, lower;
  };
  // Both results start from text, not from each other: straße gives STRASSE in upper case but
  // stays straße in lower case.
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
  // Folding differs from lowercase_text: Ё loses its dots and becomes е, while sharp s is kept and
  // not spelled ss.
  EXPECT_EQ(fold_key("ЁЖИК Straße"), "ежик straße");
  EXPECT_EQ(fold_key("\u0130"), "i\u0307");
}

// The three lower-case rules part ways on İ and on a final sigma.
TEST(CaseMapping, LowerCaseRules) {
  struct Row {
    const char* name;
    std::string_view text;
    std::string_view simple, full, root_locale;
  };
  // Only root_locale looks at the place in the word: the Σ ending the first word becomes ς, the
  // one starting the second σ. A broken byte becomes U+FFFD under each rule.
  const Row rows[] = {
      {"dotted capital", "\u0130", "i", "i\u0307", "i\u0307"},
      {"final sigma", "\u039F\u03A3 \u03A3\u039F", "\u03BF\u03C3 \u03C3\u03BF", "\u03BF\u03C3 \u03C3\u03BF",
       "\u03BF\u03C2 \u03C3\u03BF"},
      {"ascii", "Key A", "key a", "key a", "key a"},
      {"broken byte", "A\xFF", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(lowercase_text(row.text, false), row.simple) << row.name;
    EXPECT_EQ(lowercase_full_mapping(row.text), row.full) << row.name;
    EXPECT_EQ(lowercase_root_locale(row.text), row.root_locale) << row.name;
  }
  // One code point in and one out, so İ cannot gain a combining dot here.
  EXPECT_EQ(simple_lower(0x130), U'i');
  EXPECT_EQ(simple_lower(0x3A3), char32_t{0x3C3});
}

}  // namespace
