/*
 * Checks which neighbouring characters belong to one word, and how the narrow Cyrillic test
 * differs from the wide one.
 */
#include "text/chars.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::text;

TEST(CharacterClasses, Table) {
  struct Row {
    const char* name;
    char32_t a, b;
    bool continues;
  };
  // Being a letter is not enough: 我 and 们 do not continue a word, even after a Latin letter, while
  // Hangul syllables do. The numeric ² counts like a digit.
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

// The Cyrillic block against the Cyrillic script: the supplement and the extensions are only in the script.
TEST(CharacterClasses, CyrillicBlockAndScript) {
  struct Row {
    const char* name;
    char32_t c;
    bool block, script;
  };
  // The block ends at U+04FF, so U+0500 is the first code point past it and already tells the two
  // functions apart.
  const Row rows[] = {
      {"zhe", U'\u0416', true, true},
      {"supplement", U'\u0500', false, true},
      {"extended C rounded ve", U'\u1C80', false, true},
      {"extended A combining letter", U'\u2DE0', false, true},
      {"latin a", U'a', false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_cyrillic(row.c), row.block) << row.name;
    EXPECT_EQ(is_cyrillic_script(row.c), row.script) << row.name;
  }
}

}  // namespace
