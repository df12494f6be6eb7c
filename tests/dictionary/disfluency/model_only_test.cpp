/*
 * Checks the decision whether a text holds a disfluency that is reported with a reason, and the
 * narrower check for a cue that restates a value. The first takes raw text and a list of language
 * tags and returns one reason or none. The second takes tokens, the word positions derived from
 * them and a single optional language.
 */
#include "dictionary/disfluency/model_only.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary::disfluency;

// The constants are typed as optionals so that table cells and results compare directly; the
// comparison is by string content.
constexpr std::optional<std::string_view> kNone = std::nullopt;
constexpr std::optional<std::string_view> kR1 = kUnshapedCorrection;
constexpr std::optional<std::string_view> kR2 = kModelOnlyFiller;

TEST(ModelOnlyReason, Table) {
  struct Row {
    const char* name;
    // A match for any one tag is enough: "ну это хорошо" is found with "en" and "ru" together. An
    // empty list finds nothing, not even a fragment that matches under an unrelated language.
    std::vector<std::string> languages;
    std::string_view text;
    std::optional<std::string_view> reason;
  };
  // The kinds of cue differ in strictness. Fragments such as "我说错了" match under any tag, whereas
  // "不对" needs Chinese and a comma on both sides. "scratch that" may open the text or follow
  // punctuation or a line break, but not a plain word, and "actually" needs something before it.
  const Row rows[] = {
      {"fragment whatever the language", {"en"}, "我说错了", kR1},
      {"japanese fragment", {"de"}, "明日、間違えました、明後日", kR1},
      {"no languages finds nothing", {}, "我说错了", kNone},
      {"zh trigger between commas", {"zh"}, "明天，不对，后天", kR1},
      {"zh trigger at the start", {"zh"}, "不对，后天", kNone},
      {"zh trigger with a comma on one side", {"zh"}, "明天，不对后天", kNone},
      {"zh trigger in a japanese dictation", {"ja"}, "明天，不对，后天", kNone},
      {"scratch that at the start", {"en"}, "Scratch that, send it", kR1},
      {"scratch that after a full stop", {"en"}, "Send it. SCRATCH THAT", kR1},
      {"scratch that after a colon", {"en"}, "note: scratch that", kR1},
      {"scratch that after an em dash", {"en"}, "send it — scratch that", kR1},
      {"scratch that after a line break", {"en"}, "send it\nscratch that", kR1},
      {"scratch that after a comma", {"en"}, "send it, scratch that", kR1},
      {"scratch that after a plain word", {"en"}, "I said scratch that", kNone},
      {"phrase broken by a comma", {"en"}, "it is no, wait for it", kNone},
      {"actually after a comma", {"en"}, "it is red, actually blue", kR1},
      {"actually at the start", {"en"}, "Actually it is blue", kNone},
      {"dotless i in the phrase", {"tr"}, "Tamam, Yanlış söyledİm", kR1},
      {"capital I in a word without dotless i reads i", {"tr"}, "Tamam, YANLIŞ SÖYLEDİM", kNone},
      {"arabic marks ignored", {"ar"}, "غدا، بالأحرى بعد غد", kR1},
      {"restatement of a value", {"en"}, "meet at five, I mean, at six", kR1},
      {"i mean without values is a model-only filler", {"en"}, "I like tea, I mean, really", kR2},
      {"i mean anywhere", {"en"}, "well I mean it", kR2},
      {"filler inside a word without spaces", {"zh"}, "嗯嗯我觉得可以", kR2},
      {"japanese filler inside a word", {"ja"}, "なんかいいね", kR2},
      {"brazilian tag selects portuguese rows", {"pt_BR"}, "eu vou, ou melhor, nós vamos", kR1},
      {"tag without rows still checks phrases", {"hi"}, "ok, scratch that", kR1},
      {"tag without rows has no fillers", {"hi"}, "I mean it", kNone},
      {"second tag finds a russian filler", {"en", "ru"}, "ну это хорошо", kR2},
      {"plain text", {"en", "ru"}, "send the report to Anna today", kNone},
      {"yo matches ye", {"ru"}, "завтра, ой нёт", kR1},
  };
  for (const Row& row : rows) EXPECT_EQ(model_only_reason(row.languages, row.text), row.reason) << row.name;
}

// The cue must follow a comma and have values or names on both sides. Text that ends at the cue,
// or that has a single word, gives false rather than reading past the end.
TEST(HasRestatementCue, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    std::optional<std::string_view> language;
    bool cue;
  };
  const Row rows[] = {
      {"numbers around i mean", "at five, I mean, at six", "en", true},
      {"time words around a cue of the language", "on Tuesday, no, Wednesday", "en", true},
      {"two names", "with Anna, sorry, Maria", "en", true},
      {"no values", "I like tea, I mean, really", "en", false},
      {"no comma before the cue", "at five I mean at six", "en", false},
      {"nothing after the cue", "at five, I mean", "en", false},
      {"one word only", "five", "en", false},
      {"russian restatement", "в пять, то есть, в шесть", "ru", true},
  };
  for (const Row& row : rows) {
    // The positions index into this very token vector, so the two must come from the same text.
    // The function locates the cue itself and needs no cue index from the caller.
    const auto tokens = tokenize(row.text);
    const auto positions = word_positions(tokens);
    EXPECT_EQ(has_restatement_cue(tokens, positions, row.language), row.cue) << row.name;
  }
}

}  // namespace
