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
