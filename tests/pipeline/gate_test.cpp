/*
 * Pins down when the shipped cleanup transform can skip the model because the rules have already
 * done the work. gate_reason gives the reason the model still has to run, or nothing when it can
 * be skipped. gate_transforms applies that to a list, drops the transform that has no reason and
 * logs the decision. The last test covers the text measures, such as run length, greetings and
 * sentence counts. Reasons and log lines are compared as text, so rewording one in the gate breaks
 * these tests.
 */
#include "pipeline/internal/polish/gate.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace vorbellix::pipeline::polish {
namespace {

using Strings = std::vector<std::string>;

settings::Transform transform(std::string id, settings::TransformKind kind, bool builtin) {
  settings::Transform t;
  t.id = std::move(id);
  t.kind = kind;
  t.builtin = builtin;
  return t;
}

const settings::Transform kClean = transform("clean", settings::TransformKind::Ai, true);

// numbered_words(3) gives "w0 w1 w2": no mark, no capital and no greeting, so only the length of
// the run can produce a reason.
std::string numbered_words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

TEST(CleanupGate, Reasons) {
  struct Row {
    const char* name;
    settings::Transform t;
    bool rules_first;
    bool smart;
    std::string text;
    // Raises the length at which a run without a mark needs the model from 8 words to 12; the rows
    // test both sides of each limit, 7 and 8, then 11 and 12.
    bool long_runs;
    // One tag without rules is enough to need the model, even beside "en". A region suffix after
    // either "-" or "_" is accepted, but the match is case-sensitive, so "EN" has no rules.
    Strings languages;
    // Empty means that nothing is left for the model, so the transform would be skipped.
    std::optional<std::string> reason;
  } rows[] = {
      {"rules first off", kClean, false, true, "Hello.", false, {"en"}, "rules first is off"},
      {"user transform named clean", transform("clean", settings::TransformKind::Ai, false), true, true, "Hi.", false,
       {"en"}, "clean is not the shipped cleanup"},
      {"other shipped transform", transform("casual", settings::TransformKind::Ai, true), true, true, "Hi.", false,
       {"en"}, "casual is not the shipped cleanup"},
      {"smart formatting off", kClean, true, false, "Hi.", false, {"en"}, "smart formatting is off, so no rule ran"},
      {"no language", kClean, true, true, "Hi.", false, {}, "the language is not known"},
      {"regional tags have rules", kClean, true, true, "Fine.", false, {"en-US", "pt_BR"}, std::nullopt},
      {"tag without rules named as stored", kClean, true, true, "Fine.", false, {"en", "yue"}, "no rules for yue"},
      {"upper-case tag has no rules", kClean, true, true, "Fine.", false, {"EN"}, "no rules for EN"},
      {"a run in another language", kClean, true, true, "Fine.", false, {"en", "hi"}, "no rules for hi"},
      {"three-letter code", kClean, true, true, "Fine.", false, {"fil"}, "no rules for fil"},
      {"40 words pass the length check", kClean, true, true,
       "a b c d e f g. a b c d e f g. a b c d e f g. a b c d e f g. a b c d e f g. a b c d e.", false, {"en"},
       std::nullopt},
      {"41 words", kClean, true, true,
       "a b c d e f g. a b c d e f g. a b c d e f g. a b c d e f g. a b c d e f g. a b c d e f.", false, {"en"},
       "41 words: paragraphs and commas are the model's"},
      {"8 words without a mark", kClean, true, true, numbered_words(8), false, {"en"}, "8 words without a punctuation mark"},
      {"7 words without a mark", kClean, true, true, numbered_words(7), false, {"en"}, std::nullopt},
      {"11 words with long runs", kClean, true, true, numbered_words(11), true, {"en"}, std::nullopt},
      {"12 words with long runs", kClean, true, true, numbered_words(12), true, {"en"}, "12 words without a punctuation mark"},
      {"a dash and a comma end runs", kClean, true, true, "one two three four — five six seven, eight nine", false,
       {"en"}, std::nullopt},
      // The lone hyphen counts as a word of its own and does not cut the run in two halves of four.
      {"a hyphen does not end a run", kClean, true, true, "one two three four - five six seven eight", false, {"en"},
       "9 words without a punctuation mark"},
      {"Cyrillic capital mid-sentence", kClean, true, true, "я пришёл домой Потом ушёл", false, {"ru"},
       "a capital mid-sentence where a mark belongs"},
      {"Latin capital mid-sentence is fine", kClean, true, true, "i came home Then left", false, {"en"}, std::nullopt},
      {"greeting with two sentence ends", kClean, true, true, "Hi John. How are you?", false, {"en"},
       "a greeting to lay out on its own line"},
      {"greeting with one sentence end", kClean, true, true, "Hi John, how are you?", false, {"en"}, std::nullopt},
  };
  // The 40 and 41 word rows consist of five sentences of seven words plus one of five or six. No
  // run reaches 8, so the total alone decides. In the dash row the runs are 4, 3 and 2 words,
  // while the lone hyphen joins 4 + 1 + 4 into a run of 9.
  for (const auto& r : rows) {
    GateInputs in{r.rules_first, r.smart, r.text, r.long_runs, r.languages};
    EXPECT_EQ(gate_reason(r.t, in), r.reason) << r.name;
  }
}

TEST(CleanupGate, FiltersInOrderAndLogs) {
  core::log::Capture logs;
  const Strings languages{"en"};
  // The list is gated twice; getting all three back the second time also shows that the first call
  // left it unchanged.
  std::vector<settings::Transform> list{transform("tidy", settings::TransformKind::Rules, false), kClean,
                                        transform("casual", settings::TransformKind::Ai, true)};
  auto kept = gate_transforms(list, GateInputs{true, true, "Fine.", false, languages});
  // Stops the test here on a wrong size, because the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "tidy");
  EXPECT_EQ(kept[1].id, "casual");
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "transform clean skipped: the rules left nothing for the model"));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "transform casual runs: casual is not the shipped cleanup"));

  // Drops the first round's records, so the checks below see the second call only.
  logs.clear();
  kept = gate_transforms(list, GateInputs{false, true, "Fine.", false, languages});
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "transform clean runs: rules first is off"));
  // The Rules transform passes through without a log line, whether or not the cleanup runs.
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("tidy"), std::string::npos);
}

TEST(CleanupGate, TextMeasures) {
  EXPECT_EQ(longest_unpunctuated_run(""), 0u);
  // The full stop cuts after two words and the line break after three more; if the line break did
  // not end a run, the answer would be 4.
  EXPECT_EQ(longest_unpunctuated_run("one two. three four five\nsix"), 3u);
  EXPECT_EQ(next_alnum_word("  «Hola», amigo"), std::optional<std::string_view>("Hola"));
  EXPECT_EQ(next_alnum_word(" ... "), std::nullopt);
  EXPECT_TRUE(is_greeting_word("HELLO"));
  EXPECT_TRUE(is_greeting_word("Привет"));
  EXPECT_FALSE(is_greeting_word("hellos"));
  // The ideographic full stop ends a sentence just as the ASCII marks do.
  EXPECT_EQ(count_sentences("A. B? C! 你好。"), 4u);
  // A number before the capitalised word does not hide it: "5" is not taken for the start of a
  // sentence.
  EXPECT_TRUE(capital_mid_sentence("в 5 Часов"));
  // The single language comes first, then the list in order with repeats dropped, so the second
  // "en" and the second "de" vanish.
  EXPECT_EQ(gate_languages(std::string("en"), Strings{"de", "en", "de"}), (Strings{"en", "de"}));
  EXPECT_EQ(gate_languages(std::nullopt, Strings{}), Strings{});
}

}  // namespace
}  // namespace vorbellix::pipeline::polish
