// The text functions the selection actions share.
#include "selection/internal/text.hpp"

#include <gtest/gtest.h>

namespace vorbellix::selection {
namespace {

// Only the outer edges are forgiven: "Done?!" equals "done", but a comma or a doubled inner space
// makes a difference. The dotted capital İ needs its own row because plain Unicode lowercasing
// turns it into "i" plus a combining dot.
TEST(SameText, IgnoresSpacesFinalMarksAndLetterCase) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"end mark, case and white space", "Good morning.", "  good MORNING \n", true},
      {"several end marks", "Done?!", "done", true},
      {"Turkic capital dotted I", "İstanbul", "istanbul", true},
      {"a different word", "Good morning", "Good evening", false},
      {"a comma is not an end mark", "yes,", "yes", false},
      {"inner spacing counts", "good  morning", "good morning", false},
  };
  for (const Row& r : rows) EXPECT_EQ(same_text(r.a, r.b), r.same) << r.name;
}

// The new text loses its own outer spaces and takes the old ones. An old text of white space only
// is used once, in front: "  " and "x" give "  x", not "  x  ".
TEST(KeepOuterWhitespace, PutsTheNewTextInTheOldSpaces) {
  struct Row {
    const char* name;
    const char* new_text;
    const char* old_text;
    const char* want;
  } rows[] = {
      {"both sides", "  New.  ", " old\n", " New.\n"},
      {"none", "New", "old", "New"},
      {"no case or mark change", "lower case.", "Upper", "lower case."},
      {"white space only", "x", "  ", "  x"},
  };
  for (const Row& r : rows) EXPECT_EQ(keep_outer_whitespace(r.new_text, r.old_text), r.want) << r.name;
}

}  // namespace
}  // namespace vorbellix::selection
