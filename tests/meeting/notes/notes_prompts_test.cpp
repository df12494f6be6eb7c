/*
 * Checks the wording that tells the language model how to write notes, comparing strings with no
 * model call. A template id is turned into a template, and the template into a transcript or
 * document prompt. For the language, text_languages names the languages found in a text, and that
 * list feeds language_rule, which appends its paragraphs to a prompt. The tests share no state, so
 * their order does not matter.
 */
#include "meeting/notes/notes_prompts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorbellix::meeting::testing {
namespace notes_prompts_test {

using namespace notes;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SummaryTemplates, IdsMapExactly) {
  // Ids are case-sensitive: "memo" is found, while "Memo" and "OneOnOne" fall back to Notes, as a
  // missing id does.
  const std::vector<std::pair<std::optional<std::string>, notes::SummaryTemplate>> rows = {
      {"memo", SummaryTemplate::Memo},  {"oneOnOne", SummaryTemplate::OneOnOne}, {"OneOnOne", SummaryTemplate::Notes},
      {"Notes", SummaryTemplate::Notes}, {"Memo", SummaryTemplate::Notes},        {std::nullopt, SummaryTemplate::Notes},
  };
  for (const auto& [id, t] : rows) EXPECT_EQ(notes::template_from_id(id), t) << id.value_or("none");
  // Each id in the table must lead back to its own value, so a template added there is covered
  // without a new row.
  for (const auto& row : notes::kTemplates) EXPECT_EQ(notes::template_from_id(row.id), row.value);
}

TEST(SummaryTemplates, PromptsHoldTheOutline) {
  const std::string memo = notes::transcript_prompt(SummaryTemplate::Memo);
  EXPECT_TRUE(memo.starts_with("You write meeting notes from a transcript."));
  EXPECT_NE(memo.find("### To remember — bullets: dates, names, numbers.\n\nThen a line"), std::string::npos);
  EXPECT_TRUE(memo.ends_with("If there are none, write nothing after the marker."));
  EXPECT_TRUE(notes::document_prompt(notes::SummaryTemplate::Status).starts_with("You write notes from a document someone imported"));
  EXPECT_NE(notes::document_prompt(SummaryTemplate::Status).find("### Blockers — bullets."), std::string::npos);
}

TEST(AnswerLanguage, ListsAndParagraphs) {
  EXPECT_TRUE(notes::text_languages("").empty());
  EXPECT_EQ(notes::language_rule("P", std::nullopt, {}), "P\n\nWrite in the language most of the text is in, headings included.");
  EXPECT_EQ(notes::language_rule("P", "German", {}),
            "P\n\nWrite everything in German — the headings, the bullets and the action items — even though these instructions "
            "are in English. Names, product names and terms that were said in another language stay as they were said.");

  // Both languages get 24 words (6 x 4 Russian, 8 x 3 English), and Russian must still come first,
  // because the first entry is the main language.
  const std::string russian_english = repeat("что это было вчера сегодня очень ", 4) + repeat("the plan is that we ship it and ", 3);
  const auto list = notes::text_languages(russian_english);
  EXPECT_EQ(list, (std::vector<std::string>{"Russian", "English"}));
  const std::string rule = notes::language_rule("P", "Russian", list);
  EXPECT_NE(rule.find("Write everything in Russian"), std::string::npos);
  EXPECT_TRUE(rule.ends_with("Parts of it are in English: write about them in Russian too, and never translate a quote, a name or a "
                             "term from them."));

  // Main language Chinese (ten Han per kana), the script step adds Japanese.
  const std::string han = repeat("中文字中文字中文字中文字", 3) + "の";
  EXPECT_EQ(text_languages(han), (std::vector<std::string>{"Chinese", "Japanese"}));
  EXPECT_TRUE(notes::mixed_language_rule({"Ukrainian", "Russian", "English"}).find("Parts of it are in Russian and English:") !=
              std::string::npos);
  // 35 German words against two English ones: a stray phrase does not make a text mixed, and the
  // list is then empty instead of holding German alone.
  EXPECT_TRUE(text_languages(repeat("der Plan ist gut und wir haben ", 5) + "the meeting").empty());
}

}  // namespace notes_prompts_test
}  // namespace vorbellix::meeting::testing
