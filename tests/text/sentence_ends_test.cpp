/*
 * Checks is_sentence_end, which answers for one character under a named rule, because the same
 * character may end a sentence for one purpose and not for another.
 */
#include "text/sentence_ends.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::text;

// The characters on which the rules part ways: each row says whether one rule counts one of them.
TEST(SentenceEnds, RulesPartWays) {
  struct Row {
    const char* name;
    SentenceEnd rule;
    char32_t c;
    bool ends;
  };
  // Rules cannot be swapped for each other. The ideographic full stop U+3002 passes under cut but
  // fails under word and spaced, and a line feed fails under cut but passes under leading_comma
  // and sentence_case. The plain full stop passes under capitalise_after_space and fails under
  // capitalise_at_once.
  const Row rows[] = {
      {"a cut may follow an ideographic full stop", SentenceEnd::cut, U'\u3002', true},
      {"a cut never follows a line feed", SentenceEnd::cut, U'\n', false},
      {"a word ends with an ellipsis", SentenceEnd::word, U'\u2026', true},
      {"a word does not end with an ideographic full stop", SentenceEnd::word, U'\u3002', false},
      {"a run ends with the Arabic question mark", SentenceEnd::run, U'\u061F', true},
      {"a leading comma goes after a line feed", SentenceEnd::leading_comma, U'\n', true},
      {"the danda is counted", SentenceEnd::counted, U'\u0964', true},
      {"an ellipsis is not counted", SentenceEnd::counted, U'\u2026', false},
      {"the halfwidth full stop before the cursor", SentenceEnd::before_cursor, U'\uFF61', true},
      {"a full stop waits for white space", SentenceEnd::spaced, U'.', true},
      {"an ideographic full stop does not wait", SentenceEnd::spaced, U'\u3002', false},
      {"the halfwidth full stop needs nothing after it", SentenceEnd::unspaced, U'\uFF61', true},
      {"capitals wait for white space after a full stop", SentenceEnd::capitalise_after_space, U'.', true},
      {"capitals do not wait after a full stop", SentenceEnd::capitalise_at_once, U'.', false},
      {"capitals come at once after a line feed", SentenceEnd::capitalise_at_once, U'\n', true},
      {"an ellipsis has no capital after white space", SentenceEnd::capitalise_after_space, U'\u2026', false},
      {"sentence case starts again after a line feed", SentenceEnd::sentence_case, U'\n', true},
      {"a leading filler after a colon starts a sentence", SentenceEnd::leading_filler, U':', true},
      {"a capital after a guillemet may open a sentence", SentenceEnd::capital_guard, U'\u00AB', true},
      {"a capital after a semicolon is mid-sentence", SentenceEnd::capital_guard, U';', false},
      {"a comma ends no sentence", SentenceEnd::before_cursor, U',', false},
  };
  // The function sees only the character and the rule, not the text around it. A true answer under
  // spaced or capitalise_after_space therefore leaves the check for following white space to the
  // caller.
  for (const Row& row : rows) EXPECT_EQ(is_sentence_end(row.c, row.rule), row.ends) << row.name;
}

}  // namespace
