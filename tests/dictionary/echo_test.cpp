/*
 * Checks how a prompt recited back in a text is taken out again. The strip table passes whole
 * texts through strip_prompt_echo with a term list and compares the result exactly, spacing
 * included. The other tests pin what it appears to rest on: normalise_for_compare, which reduces a
 * word to its comparable letters and digits, and next_word, which draws normalised words one by
 * one from a WordIterator over several texts. Each table row carries a name that is printed when
 * its comparison fails.
 */
#include "dictionary/echo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vorbellix::dictionary::echo;

// Four terms but five words, since "Kubernetes Operator" counts as two. Runs are measured in
// words, so a run of four can end in the middle of that term.
const std::vector<std::string> kFiveWords = {"Figma", "Docker", "GitHub", "Kubernetes Operator"};
const std::vector<std::string> kThreeWords = {"Figma", "Docker", "GitHub"};

TEST(PromptEcho, StripTable) {
  struct Row {
    const char* name;
    std::vector<std::string> terms;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"whole prompt recited with punctuation", kFiveWords, "Figma, Docker, GitHub, Kubernetes Operator.", ""},
      {"two prompt words side by side left alone, spacing kept", kFiveWords,
       "We moved  from Figma Docker\nto  plain files.", "We moved  from Figma Docker\nto  plain files."},
      {"one prompt word in all never removes", {"Figma"}, "Figma", "Figma"},
      {"blank and punctuation terms add no prompt word", {"Figma", "  ", "!!"}, "Figma", "Figma"},
      {"short text that is exactly the prompt", kThreeWords, "figma docker github", ""},
      {"three prompt words then more text stay", kThreeWords, "Figma Docker GitHub today",
       "Figma Docker GitHub today"},
      {"exact text out of prompt order stays", kThreeWords, "Docker Figma GitHub", "Docker Figma GitHub"},
      {"four prompt words then the user's own", kFiveWords, "Figma Docker GitHub Kubernetes and then  I said\nhello",
       "and then I said hello"},
      {"punctuation pieces inside the run go with it", kFiveWords, "Figma — Docker GitHub , Kubernetes. Right, thanks",
       "Right, thanks"},
      {"punctuation pieces around the run stay", kFiveWords, "— Figma Docker GitHub Kubernetes —", "— —"},
      {"run starting inside the prompt, case and punctuation ignored", kFiveWords,
       "Docker GITHUB, Kubernetes OPERATOR. Thanks", "Thanks"},
      {"recited in the middle", kFiveWords, "I opened Figma Docker GitHub Kubernetes Operator and closed it",
       "I opened and closed it"},
      {"recited twice in a row", kFiveWords, "Figma Docker GitHub Kubernetes Figma Docker GitHub Kubernetes", ""},
      {"words split inside a term count in order", {"Kubernetes Operator", "Helm Chart"},
       "kubernetes operator helm chart yes", "yes"},
      {"zero-width space does not split words", kFiveWords, "Figma\u200BDocker GitHub Kubernetes Operator",
       "Figma\u200BDocker GitHub Kubernetes Operator"},
      {"no-break and ideographic spaces split words", kFiveWords, "Figma\u00A0Docker\u3000GitHub\u2028Kubernetes ok",
       "ok"},
      {"no terms", {}, "Figma Docker GitHub Kubernetes", "Figma Docker GitHub Kubernetes"},
      {"empty text", kFiveWords, "", ""},
      {"white space only text", kFiveWords, " \n ", " \n "},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(strip_prompt_echo(row.text, row.terms), row.expected) << row.name;
  }
}

TEST(PromptEcho, NormaliseTable) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"ASCII capitals and punctuation", "GitHub,", "github"},
      {"underscore and symbols dropped", "C++_x!", "cx"},
      {"Latin-1 letters by their lower-case mapping", "ÀÉÖ", "àéö"},
      {"full mapping may give two characters", "İz", "i\u0307z"},
      {"U+00AA..U+00BF kept as they are", "ª²½º", "ª²½º"},
      {"signs below U+00AA dropped", "©«", ""},
      {"non-Latin letters and digits", "Привет١٢", "привет١٢"},
      {"sharp s stays", "Straße", "straße"},
      {"emoji and invalid bytes dropped", "a\xF0\x9F\x98\x80\xFF" "b", "ab"},
      {"punctuation only", "—!?", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(normalise_for_compare(row.text), row.expected) << row.name;
  }
}

TEST(PromptEcho, NextWordWalksEveryTextInOrder) {
  const std::vector<std::string> texts = {"  Kubernetes Operator ", "", "!! --", "Git\u00A0Hub\u0085x", "a\u200Bb"};
  WordIterator words(texts);
  std::vector<std::string> seen;
  while (auto word = next_word(words)) seen.push_back(*word);
  // The empty text and "!! --" contribute no word, so a caller never receives an empty string
  // here. U+00A0 and U+0085 separate words, while U+200B vanishes inside "ab".
  EXPECT_EQ(seen, (std::vector<std::string>{"kubernetes", "operator", "git", "hub", "x", "ab"}));
  // The loop above already ended on nullopt; a further call on the spent iterator must give
  // nullopt again.
  EXPECT_EQ(next_word(words), std::nullopt);
}

// The end of a text is a word boundary even without white space, otherwise two neighbouring terms
// could fuse into "kubernetes".
TEST(PromptEcho, NextWordNeverJoinsAcrossTexts) {
  const std::vector<std::string> texts = {"Kuber", "netes"};
  WordIterator words(texts);
  EXPECT_EQ(next_word(words), std::optional<std::string>("kuber"));
  EXPECT_EQ(next_word(words), std::optional<std::string>("netes"));
  EXPECT_EQ(next_word(words), std::nullopt);
}

}  // namespace
