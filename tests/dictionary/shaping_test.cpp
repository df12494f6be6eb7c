/*
 * Feeds language-tagged runs of text to shape_runs and compares the single text that comes out,
 * along with the count of dictionary changes. Fake passes from passes_with keep the real per-run
 * and whole-text rules out of the result, except in the one test that leaves the passes at their
 * default. The later tests cover shaping of a single text, choosing the main language, noticing a
 * switch and putting read-ahead text before the runs.
 */
#include "dictionary/shaping.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary;
using Language = RulePasses::Language;

// The search goes on after the inserted text; otherwise the row that doubles the marker would
// never end, as its replacement contains `from`. `from` must not be empty, because an empty
// pattern matches everywhere.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The real passes after the stitching, with the per-run pass and the whole-text rules replaced:
// the whole-text rules tag the language they ran in, so a test sees which path was taken.
RulePasses passes_with(std::function<std::string(std::string_view, Language)> per_run) {
  RulePasses passes = default_rule_passes();
  passes.rules_without_lists = std::move(per_run);
  // With smart off no tag is added, so a tag in a result proves the rules ran with smart on; "-"
  // stands for no language.
  passes.rules = [](std::string_view text, bool smart, Language language) {
    if (!smart) return std::string(text);
    return "[" + std::string(language.value_or("-")) + "] " + std::string(text);
  };
  return passes;
}

const auto kIdentity = [](std::string_view text, Language) { return std::string(text); };

// Smart is on in each row, yet no expected text has a bracketed tag, so a row fails if the
// whole-text rules tag the result. The lambdas spell the marker out: if it changes, replace_all
// finds nothing and they act like kIdentity.
TEST(ShapeRuns, StitchingTable) {
  struct Row {
    const char* name;
    std::vector<TextRun> runs;
    std::function<std::string(std::string_view, Language)> per_run;
    std::string_view text;
  };
  // Punctuation may move or appear beside the marker, but a marker lost or doubled no longer shows
  // one seam. "three" stays small after "Eins zwei" because no full stop comes before it.
  const Row rows[] = {
      {"two languages stitched with capitals",
       {{"de", "hallo welt"}, {"en", "hello world"}},
       kIdentity,
       "Hallo welt hello world"},
      {"comma the passes dropped leaves the output",
       {{"de", "das ist gut,"}, {"en", "so yes"}},
       [](std::string_view t, Language) { return replace_all(std::string(t), "zqxedgeqz, ", "zqxedgeqz "); },
       "Das ist gut so yes"},
      {"comma kept at the seam", {{"de", "das ist gut,"}, {"en", "so yes"}}, kIdentity, "Das ist gut, so yes"},
      {"a lone full stop after a full stop adds nothing",
       {{"de", "Gut."}, {"en", "."}, {"de", "weiter"}},
       kIdentity,
       "Gut. Weiter"},
      {"full stop added by the passes lands at the seam",
       {{"en", "it works"}, {"de", "weiter so"}},
       [](std::string_view t, Language) { return replace_all(std::string(t), "works zqxedgeqz", "works. zqxedgeqz"); },
       "It works. Weiter so"},
      {"no capital after a known abbreviation",
       {{"en", "see dr."}, {"de", "müller kommt"}},
       kIdentity,
       "See dr. müller kommt"},
      {"capital after an ordinary full stop",
       {{"en", "it works."}, {"de", "müller kommt"}},
       kIdentity,
       "It works. Müller kommt"},
      {"turkish run takes the dotted capital",
       {{"en", "ok."}, {"tr", "istanbul güzel"}},
       kIdentity,
       "Ok. İstanbul güzel"},
      {"a pass that eats the marker makes the run be shaped alone",
       {{"de", "eins zwei"}, {"en", "three four"}},
       [](std::string_view t, Language) { return replace_all(std::string(t), "zqxedgeqz", ""); },
       "Eins zwei three four"},
      {"a pass that doubles the marker makes the run be shaped alone",
       {{"de", "eins"}, {"en", "two"}, {"de", "drei"}},
       [](std::string_view t, Language) { return replace_all(std::string(t), "zqxedgeqz", "zqxedgeqz zqxedgeqz"); },
       "Eins two drei"},
      {"blank runs are dropped", {{"de", "eins"}, {"en", "   "}, {"fr", "deux"}}, kIdentity, "Eins deux"},
      {"ideographs join without a space", {{"zh", "我们"}, {"en", "ok"}}, kIdentity, "我们ok"},
  };
  const Dictionary none{};
  for (const Row& row : rows) {
    const RulePasses passes = passes_with(row.per_run);
    EXPECT_EQ(shape_runs(row.runs, none, true, passes).text, row.text) << row.name;
  }
}

TEST(ShapeRuns, OneLanguageOrSmartOffTable) {
  struct Row {
    const char* name;
    std::vector<TextRun> runs;
    bool smart;
    std::string_view text;
  };
  // Tags with the same base language take the whole-text path, and the rules get the first run's
  // tag in full, hence "[pt_BR]". With smart off "eins" keeps its small letter. An empty list
  // still reaches the rules, with no language.
  const Row rows[] = {
      {"en and en-US count as one language", {{"en", "a"}, {"en-US", "b"}}, true, "[en] a b"},
      {"pt_BR and pt count as one language", {{"pt_BR", "um"}, {"pt", "dois"}}, true, "[pt_BR] um dois"},
      {"smart formatting off only joins", {{"de", "eins"}, {"en", "two"}}, false, "eins two"},
      {"no runs", {}, true, "[-] "},
  };
  const Dictionary none{};
  for (const Row& row : rows) {
    const RulePasses passes = passes_with(kIdentity);
    EXPECT_EQ(shape_runs(row.runs, none, row.smart, passes).text, row.text) << row.name;
  }
}

TEST(ShapeRuns, DictionaryRunsOnEveryRun) {
  const Dictionary dictionary{true, {}, {{"teh", "the"}}};
  // Smart is off, so only the dictionary and the joining space alter the text. Changes are summed
  // over the runs: 1 + 1 = 2.
  const Shaped shaped = shape_runs({{"de", "teh eins"}, {"en", "teh two"}}, dictionary, false, passes_with(kIdentity));
  EXPECT_EQ(shaped.text, "the eins the two");
  EXPECT_EQ(shaped.dictionary_changes, 2u);
}

TEST(ShapeRuns, RealPassesStitchTwoSentences) {
  const Dictionary none{};
  const Shaped shaped = shape_runs({{"de", "das ist gut."}, {"en", "this works."}}, none, true);
  EXPECT_EQ(shaped.text, "Das ist gut. This works.");
}

TEST(ShapeText, DictionaryTermsThenRules) {
  const Dictionary dictionary{true, {{"JavaScript", {"java script"}}}, {}};
  const Shaped shaped = shape_text("i like java script", dictionary, true, "en", passes_with(kIdentity));
  EXPECT_EQ(shaped.text, "[en] i like JavaScript");
  EXPECT_EQ(shaped.dictionary_changes, 1u);
  // The Cyrillic spelling is not listed in the dictionary above, yet it becomes the term and
  // counts as one change.
  const Shaped terms = shape_text("пишу на джаваскрипт", dictionary, false, "ru", passes_with(kIdentity));
  EXPECT_EQ(terms.text, "пишу на JavaScript");
  EXPECT_EQ(terms.dictionary_changes, 1u);
}

TEST(DominantLanguage, Table) {
  struct Row {
    const char* name;
    std::vector<TextRun> runs;
    std::optional<std::string> language;
  };
  // Words are added up per tag: in the second row "de" has 1 + 2 = 3 against 2 for "en". On a tie,
  // 2 to 2, the tag seen first wins.
  const Row rows[] = {
      {"most words", {{"de", "eins"}, {"en", "two three"}}, "en"},
      {"summed per tag", {{"de", "eins"}, {"en", "two three"}, {"de", "vier fünf"}}, "de"},
      {"equal counts: the earlier first run", {{"de", "eins zwei"}, {"en", "one two"}}, "de"},
      {"exact tags, not base languages", {{"en", "a b"}, {"en-US", "c d e"}}, "en-US"},
      {"no runs", {}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(dominant_language(row.runs), row.language) << row.name;
}

TEST(RunsSwitchLanguage, Table) {
  EXPECT_FALSE(runs_switch_language(std::vector<TextRun>{{"en", "a"}, {"en", "b"}}));
  // Tags are compared as written here, whereas shape_runs treats en and en-US as one language.
  EXPECT_TRUE(runs_switch_language(std::vector<TextRun>{{"en", "a"}, {"en-US", "b"}}));
  EXPECT_FALSE(runs_switch_language(std::vector<TextRun>{}));
}

TEST(BuildRunList, Table) {
  struct Row {
    const char* name;
    std::optional<std::string_view> readahead, readahead_language, language;
    std::vector<TextRun> runs, list;
  };
  // The read-ahead's own language comes first, then the dictation's, then the first run's; so in
  // the second row "de" wins over the run's "en".
  const Row rows[] = {
      {"read-ahead first in its language", "hallo", "de", "en", {{"en", "hi"}}, {{"de", "hallo"}, {"en", "hi"}}},
      {"read-ahead without its language takes the dictation's",
       "hallo",
       std::nullopt,
       "de",
       {{"en", "hi"}},
       {{"de", "hallo"}, {"en", "hi"}}},
      {"then the first run's", "hallo", std::nullopt, std::nullopt, {{"en", "hi"}}, {{"en", "hallo"}, {"en", "hi"}}},
      {"blank read-ahead left out", "  ", "de", "en", {{"en", "hi"}}, {{"en", "hi"}}},
      {"no read-ahead", std::nullopt, std::nullopt, std::nullopt, {{"en", "hi"}}, {{"en", "hi"}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(build_run_list(row.readahead, row.readahead_language, row.language, row.runs), row.list) << row.name;
  }
}

}  // namespace
