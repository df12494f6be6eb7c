// What a translation call sends and how its answers are read, as tables of cases.
#include <gtest/gtest.h>

#include "meeting/translate/translate.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace tr = translate;

TEST(TranslationPrompt, ContextLanguageAndBatchTexts) {
  // The extra spaces are there to be tidied: "Hi   there" must come out as "Hi there" and the
  // speaker " Ben " as "Ben".
  const std::vector<tr::ContextLine> two{{"Anna", "Hi   there"}, {" Ben ", "Sure"}};
  const std::string one = tr::translation_prompt("German", two);
  EXPECT_TRUE(one.starts_with("You translate one line of a live meeting transcript into German.\nRules: translate meaning"));
  EXPECT_TRUE(one.ends_with("Context (previous lines, do not translate or repeat them):\nAnna: Hi there\nBen: Sure")) << one;
  EXPECT_EQ(one.find("{language}"), std::string::npos);
  // No earlier line: the prompt ends with the heading and a line break.
  EXPECT_TRUE(tr::translation_prompt("French", {}).ends_with("repeat them):\n"));
  // Three marks of 10 characters each become the 6 letters of French: 496 - 30 + 18 - 9 = 475. A
  // change in the prompt's length has to be carried over to this sum.
  EXPECT_EQ(tr::translation_prompt("French", {}).size(), 496 - 3 * std::string_view("{language}").size() + 3 * 6 - 9);
  // A "{language}" said in a meeting stays as it was said.
  const std::vector<tr::ContextLine> odd{{"Cy", "type {language} here"}};
  // Filling in the language must not reach the context lines, or this one would end in "type Dutch
  // here".
  EXPECT_TRUE(tr::translation_prompt("Dutch", odd).ends_with("Cy: type {language} here"));
  const std::string batch = tr::batch_prompt("German", two);
  EXPECT_NE(batch.find("anything; if the line is already in German, return it unchanged. Output only the translated line, no quotes, "
                       "no labels.\nThis time the message holds several numbered lines. Translate each one on its own and answer "
                       "with the same numbers, one line each, in the same order.\nContext (previous lines"),
            std::string::npos)
      << batch;
  // The 150 is the line break and the two sentences about numbered lines checked above; the rest
  // of the prompt has the same length in both forms.
  EXPECT_EQ(batch.size(), one.size() + 150);
}

TEST(TranslationPrompt, UserTextTokensAndRequest) {
  // A text sent alone gets no number. Tabs and line breaks shrink to one space like other gaps,
  // which keeps a text from spreading over several lines of a numbered message.
  const std::vector<std::string> single{"  hello\t\nworld  "};
  EXPECT_EQ(tr::user_text(single), "hello world");
  const std::vector<std::string> three{"a  b", "c", " d "};
  EXPECT_EQ(tr::user_text(three), "1. a b\n2. c\n3. d");
  struct Case {
    std::string user;
    std::uint32_t tokens;
  };
  // The figures fit 16 plus 4 for each started pair of characters: 11 characters give 16 + 6 * 4 =
  // 40. Characters are counted, not bytes: ééé takes 6 bytes in UTF-8 but gets 16 + 2 * 4 = 24.
  for (const Case& c : std::vector<Case>{{"", 16}, {"a", 20}, {"0123456789", 36}, {"0123456789a", 40}, {"ééé", 24}, {"日本語です", 28}})
    EXPECT_EQ(tr::max_tokens_for(c.user), c.tokens) << c.user;
  // The part below a millisecond is cut off, not rounded up, so this deadline still gives 8000.
  const auto r = tr::translation_request("m1", "German", {}, three, std::chrono::milliseconds(8000) + std::chrono::nanoseconds(999'999));
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.timeout_ms, 8000u);
  EXPECT_FLOAT_EQ(r.temperature, 0.1f);
  EXPECT_EQ(r.max_tokens, tr::max_tokens_for(r.user));
  EXPECT_NE(r.system.find("This time the message holds several numbered lines."), std::string::npos);
  // A deadline already passed gives 0; converted straight to an unsigned number, a negative count
  // would turn into a huge timeout.
  EXPECT_EQ(tr::deadline_to_ms(std::chrono::nanoseconds(-5)), 0u);
}

TEST(TranslationAnswers, CleanAnswerTidiesFencesQuotesAndSpace) {
  struct Case {
    std::string answer;
    std::string clean;
  };
  // Outer quotes go only as a pair around real text. They stay when the same quote also occurs
  // inside, and around mere blanks, where just the space shrinks.
  const std::vector<Case> cases{
      {"```\nBonjour tout le monde\n```", "Bonjour tout le monde"},
      {"  ```text\r\nBonjour\r\n   ```  ", "Bonjour"},
      {"« Bonjour »", "Bonjour"},
      {"\"Hallo\"", "Hallo"},
      {"\u201CHallo Welt\u201D", "Hallo Welt"},
      {"\u300Cこんにちは\u300D", "こんにちは"},
      {"\"Er sagte \"ja\" dazu\"", "\"Er sagte \"ja\" dazu\""},
      {"\"  \"", "\" \""},
      {"eins\nzwei\n\ndrei", "eins zwei drei"},
      {"```", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tr::clean_answer(c.answer), c.clean) << c.answer;
  // A megabyte of text must lose its two quotes and nothing else, so long answers are not cut.
  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(tr::clean_answer("\"" + huge + "\"").size(), huge.size());
}

// An answer counts only if its numbers run from 1 to the number of lines sent, in order and each
// with text; otherwise all of it is refused. A line without a number joins the item before it, but
// is an error ahead of the first.
TEST(TranslationAnswers, NumberedAnswersAreReadOrCalledGarbled) {
  using Answers = std::optional<std::vector<std::string>>;
  struct Case {
    std::string answer;
    std::size_t lines;
    Answers read;
  };
  // Just the first number of a line is its label, so "2. 3 Dinge" reads as "3 Dinge". A number too
  // big for an integer refuses the answer, as does an item left empty by tidying, like a lone
  // fence.
  const std::vector<Case> cases{
      {"1) Hallo\n\n2. Welt\nund mehr\n3. Ja\n4. Nein", 4, std::vector<std::string>{"Hallo", "Welt und mehr", "Ja", "Nein"}},
      {"1. «Eins»\r\n2. \"Zwei\"", 2, std::vector<std::string>{"Eins", "Zwei"}},
      {"  1.A\n  2)B  ", 2, std::vector<std::string>{"A", "B"}},
      {"1. 2024 war gut\n2. 3 Dinge", 2, std::vector<std::string>{"2024 war gut", "3 Dinge"}},
      {"2. Welt\n3. Ja", 2, std::nullopt},
      {"Hier sind sie:\n1. a\n2. b", 2, std::nullopt},
      {"1. a\n2. b\n3. c", 4, std::nullopt},
      {"1. a\n2. b\n3.\n4. d", 4, std::nullopt},
      {"1. a\n2. b\n4. d\n3. c", 4, std::nullopt},
      {"1. a\n99999999999999999999999. b", 2, std::nullopt},
      {"1. a\n2. ```", 2, std::nullopt},
      {"", 1, std::nullopt},
      {"1. a\n1. a", 2, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tr::read_numbered_answer(c.answer, c.lines), c.read) << c.answer;
}

TEST(TranslationTargets, TheTableMatchesCodesExactly) {
  ASSERT_EQ(tr::translation_targets().size(), 23u);
  EXPECT_EQ(tr::translation_targets().front().code, "ar");
  EXPECT_EQ(tr::find_translation_target("zh-Hant")->name, "Chinese (Traditional)");
  EXPECT_EQ(tr::find_translation_target("de")->name, "German");
  // A miss is a null pointer, and case is part of the code: "DE" does not find "de".
  EXPECT_EQ(tr::find_translation_target("DE"), nullptr);
  EXPECT_EQ(tr::find_translation_target("zh-hans"), nullptr);
  EXPECT_EQ(tr::find_translation_target("xx"), nullptr);
}

}  // namespace
}  // namespace vorbellix::meeting::testing
