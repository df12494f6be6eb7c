/*
 * Pins the repairs made to a language model's answer before it replaces the spoken text. Three
 * small functions drop an added heading, drop an added sign-off and raise the first letter after a
 * greeting; the first two compare the answer with the input, so words the speaker said survive.
 * post_process runs such steps together with dictionary spelling, list formatting and a guard that
 * can refuse the answer. Which steps apply depends on the transform's id, on whether it is built
 * in and on the settings, so the tables pair built-in transforms with user transforms of the same
 * id.
 */
#include "pipeline/internal/polish/answer.hpp"

#include <gtest/gtest.h>

#include "cleanup_fixtures.hpp"
#include "core/log.hpp"
#include "settings/shipped_transforms.hpp"

namespace vorbellix::pipeline::polish {
namespace {

using testing::builtin;
using testing::user_transform;

using Level = core::log::Level;

// A first line goes when it ends in a colon, plain or full-width, has text after it, is not too
// long and is mostly unspoken. "Notes for Monday:" stays because two of its three words, "notes"
// and "for", are in the input. "---:" has no word to find there and goes.
TEST(DropAddedHeading, Table) {
  struct Row {
    const char* name;
    std::string answer;
    std::string input;
    std::string out;
  };
  // One letter past the limit of 60. The input has no such word, so length alone keeps this line.
  const std::string long_line(61, 'x');
  const std::vector<Row> rows = {
      {"an added heading goes", "Here is the cleaned text:\nmeet me at five", "meet me at five", "meet me at five"},
      {"leading space and blank lines after it go too", "  Cleaned：\n\n  meet me", "meet me", "meet me"},
      {"a spoken heading stays", "Agenda for Monday:\n- budget", "agenda for monday budget",
       "Agenda for Monday:\n- budget"},
      {"half of the words spoken is enough", "Notes for Monday:\nbudget", "notes for the budget",
       "Notes for Monday:\nbudget"},
      {"a line longer than 60 characters stays", long_line + ":\nmeet", "meet", long_line + ":\nmeet"},
      {"a colon line that is the whole answer stays", "Here you go:", "meet", "Here you go:"},
      {"a colon line with only blanks after it stays", "Here you go:\n  \n", "meet", "Here you go:\n  \n"},
      {"a line without a colon stays", "Here you go\nmeet", "meet", "Here you go\nmeet"},
      {"a heading without words goes", "---:\nmeet", "meet", "meet"},
  };
  for (const Row& row : rows) EXPECT_EQ(drop_added_heading(row.answer, row.input), row.out) << row.name;
}

// The last paragraph goes when it follows a blank line, is short, is no list item and shares no
// word with the input. Two words, "Best regards", go; five stay. Something must stand before the
// blank line, or the whole answer would be lost.
TEST(DropAddedEnding, Table) {
  struct Row {
    const char* name;
    std::string answer;
    std::string input;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"an added sign-off goes", "See you then.\n\nCheers!", "see you then", "See you then."},
      {"trailing space is ignored", "See you then.\n\nBest regards  \n", "see you then", "See you then."},
      {"a list item stays", "Buy:\n\n- milk", "buy", "Buy:\n\n- milk"},
      {"a bullet stays", "Buy:\n\n\u2022 eggs", "buy", "Buy:\n\n\u2022 eggs"},
      {"five words stay", "See you.\n\nHave a really nice day", "see you", "See you.\n\nHave a really nice day"},
      {"a spoken word keeps it", "See you then.\n\nCheers!", "see you then cheers", "See you then.\n\nCheers!"},
      {"nothing before the blank line", "\n\nCheers!", "hi", "\n\nCheers!"},
      {"no blank line", "See you then.\nCheers!", "see you then", "See you then.\nCheers!"},
  };
  for (const Row& row : rows) EXPECT_EQ(drop_added_ending(row.answer, row.input), row.out) << row.name;
}

// A greeting here is one line of few words that ends in a comma, followed by a blank line.
// "Привет, Анна," shows that an earlier comma does no harm, and five words before the comma are
// too many.
TEST(CapitalAfterGreeting, Table) {
  struct Row {
    const char* name;
    std::string answer;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"greeting then a small letter", "Hi Anna,\n\nthe report is ready.", "Hi Anna,\n\nThe report is ready."},
      {"Turkic i", "Merhaba Ayşe Ğ,\n\nişte rapor.", "Merhaba Ayşe Ğ,\n\n\u0130şte rapor."},
      {"Cyrillic letter", "Привет, Анна,\n\nотчёт готов.", "Привет, Анна,\n\nОтчёт готов."},
      {"five words before the comma", "Dear Anna and the team,\n\nthe report.", "Dear Anna and the team,\n\nthe report."},
      {"a line break inside the greeting", "Hi\nAnna,\n\nthe report.", "Hi\nAnna,\n\nthe report."},
      {"no comma", "Hi Anna\n\nthe report.", "Hi Anna\n\nthe report."},
      {"already a capital", "Hi Anna,\n\nThe report.", "Hi Anna,\n\nThe report."},
  };
  // The call gets no language, so the dotted capital in the Turkic row has to be worked out from
  // the answer's own text; a plain upper-casing of "i" would give "I".
  for (const Row& row : rows) EXPECT_EQ(capital_after_greeting(row.answer), row.out) << row.name;
}

TEST(PostProcess, StepsByTransform) {
  settings::Settings s;
  // List formatting is off and the replacements are cleared, so a changed text in this table comes
  // from the step its row names.
  s.general.smart_formatting = false;
  s.dictionary.enabled = true;
  // The spelling is applied to whole words: "Github" becomes "GitHub", while "Githubber" keeps its
  // letters.
  s.dictionary.terms = {{"GitHub", {}}};
  s.dictionary.replacements.clear();
  struct Row {
    const char* name;
    settings::Transform transform;
    std::string answer;
    std::string input;
    std::optional<std::string> out;
  };
  // Two kinds of test on the transform meet here. Dropping a sign-off needs the built-in casual,
  // so a user transform with that id keeps "Cheers!". The dictionary goes by the id clean alone,
  // so a user transform with that id gets it too. A heading is dropped even for "mine".
  const std::vector<Row> rows = {
      {"casual: added ending goes", builtin("casual"), "See you then.\n\nCheers!", "see you then",
       std::string("See you then.")},
      {"user transform called casual keeps the ending", user_transform("casual"), "See you then.\n\nCheers!",
       "see you then", std::string("See you then.\n\nCheers!")},
      {"clean: dictionary spelling", builtin("clean"), "Push it to Github.", "push it to github",
       std::string("Push it to GitHub.")},
      {"clean: a longer word is not touched", builtin("clean"), "Push it to Githubber.", "push it to githubber",
       std::string("Push it to Githubber.")},
      {"user transform called clean gets the dictionary too", user_transform("clean"), "Push it to Github.",
       "push it to github", std::string("Push it to GitHub.")},
      {"other user transforms get no dictionary", user_transform("mine"), "Push it to Github.", "push it to github",
       std::string("Push it to Github.")},
      {"heading dropped for every transform", user_transform("mine"), "Result:\nok fine", "go",
       std::string("ok fine")},
      {"a colon line followed by blanks stays", user_transform("mine"), "Result:\n   ", "go", std::string("Result:\n   ")},
      {"refused by the guard", builtin("clean"), "Bonjour à tous, la réunion commence maintenant.",
       "hello everyone the meeting starts now", std::nullopt},
  };
  // No value means the answer was refused, as for the French answer to English speech. That
  // differs from a value equal to the answer, which means it passed unchanged.
  for (const Row& row : rows)
    EXPECT_EQ(post_process(row.answer, row.input, row.input, row.transform, s, {}), row.out) << row.name;
  // A blank answer is refused as well, even for a user transform, so it cannot wipe out what was
  // said.
  EXPECT_EQ(post_process("   ", "go", "go", user_transform("mine"), s, {}), std::nullopt);
}

// The id decides here, not the built-in flag: a user transform called clean gets the list, while
// "mine" gets its answer back unchanged with the same settings.
TEST(PostProcess, SpokenListsForCleanupIdsOnly) {
  settings::Settings s;
  s.general.smart_formatting = true;
  // With the dictionary off, the list layout is the one change this test looks for.
  s.dictionary.enabled = false;
  const std::string answer = "The ingredients are flour, sugar and eggs.";
  const std::string input = "the ingredients are flour sugar and eggs";
  EXPECT_EQ(post_process(answer, input, input, user_transform("clean"), s, {}),
            std::string("The ingredients:\n- flour\n- sugar\n- eggs"));
  EXPECT_EQ(post_process(answer, input, input, user_transform("mine"), s, {}), answer);
}

TEST(PostProcess, HeadingLineIsLogged) {
  // The capture has to exist before the call whose log line it checks.
  core::log::Capture logs;
  settings::Settings s;
  (void)post_process("Here is the cleaned text:\nmeet me", "meet me", "meet me", user_transform("mine"), s, {});
  EXPECT_TRUE(logs.contains(Level::Info, "dropped a heading the model added: Here is the cleaned text:"));
}

}  // namespace
}  // namespace vorbellix::pipeline::polish
