/*
 * Runs one table of texts through strip_fence_lines and another through text_has_alnum, comparing
 * each result with the expected one; the two tests share no state.
 */
#include "meeting/store/summary_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorbellix::meeting::store {
namespace {

// A line goes when it is three backquotes, alone or with a word directly after them; a space, a
// plus or a fourth backquote there keeps it.
TEST(SummaryText, FenceLinesAreDropped) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"fenced notes", "```markdown\n# Notes\n- one\n```\n", "# Notes\n- one"},
      {"carriage returns", "```\r\n# A\r\nb\r\n```", "# A\nb"},
      {"indented fence", "  ```  \ntext", "text"},
      {"a space after the backquotes", "``` md\ntext", "``` md\ntext"},
      {"a plus after the backquotes", "```+\ntext", "```+\ntext"},
      {"four backquotes", "````\ntext", "````\ntext"},
      {"empty lines stay", "a\n\nb\n", "a\n\nb"},
      {"no fence", "plain", "plain"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_fence_lines(c.in), c.out) << c.name;
}

// Letters and digits outside ASCII count too, such as é and the Arabic-Indic digit one.
TEST(SummaryText, LettersOrDigits) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"", false}, {"-", false}, {"...", false}, {" \u2014 ", false}, {"1.", true}, {"\u00e9", true},
      {"\u4e2d", true}, {"\u0661", true}, {"x", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_has_alnum(text), want) << text;
}

}  // namespace
}  // namespace vorbellix::meeting::store
