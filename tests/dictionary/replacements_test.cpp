/*
 * Checks the two dictionary passes over dictated text. The first turns a dictionary into an
 * ordered list of source and target pairs and applies them literally. The second finds Latin terms
 * that were written in Cyrillic by sound, and is far more careful, since such a match may be an
 * ordinary word. Both return the new text with a count of changes, and both leave the text alone
 * when the dictionary is disabled.
 */
#include "dictionary/replacements.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary;

// Terms come with their misheard variants, replacements as plain source and target. The dictionary
// is enabled unless a row says otherwise.
Dictionary with_terms(std::vector<Term> terms, std::vector<Replacement> replacements = {}, bool enabled = true) {
  return Dictionary{enabled, std::move(terms), std::move(replacements)};
}

TEST(ReplacementList, Table) {
  struct Row {
    const char* name;
    Dictionary dictionary;
    std::vector<ReplacementPair> pairs;
  };
  // Each variant becomes a pair that points to its term. Sorting is by characters, so "abcdef"
  // with six goes before "абвгд" with five, although the latter has more bytes. On a tie the
  // variants stay ahead of the replacements.
  const Row rows[] = {
      {"empty dictionary", with_terms({}), {}},
      {"term without variants adds nothing", with_terms({{"Rust", {}}}), {}},
      {"longer source first",
       with_terms({{"the", {"teh"}}}, {{"kubernets", "Kubernetes"}}),
       {{"kubernets", "Kubernetes"}, {"teh", "the"}}},
      {"variant before replacement on equal length",
       with_terms({{"Jira", {"jyra"}}}, {{"abcd", "x"}}),
       {{"jyra", "Jira"}, {"abcd", "x"}}},
      {"characters, not bytes", with_terms({}, {{"абвгд", "x"}, {"abcdef", "y"}}), {{"abcdef", "y"}, {"абвгд", "x"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(replacement_list(row.dictionary), row.pairs) << row.name;
}

TEST(ApplyDictionary, Table) {
  struct Row {
    const char* name;
    Dictionary dictionary;
    std::string_view text, result;
    std::size_t changes;
  };
  // The longer source has to run first: if "abc" ran before "abc def", the text would become "X
  // def" and the longer pair would find nothing.
  const Row rows[] = {
      {"disabled changes nothing", with_terms({{"the", {"teh"}}}, {}, false), "teh", "teh", 0},
      {"variant to term", with_terms({{"Kubernetes", {"cooper netties"}}}), "deploy to cooper netties",
       "deploy to Kubernetes", 1},
      {"seven characters before three", with_terms({}, {{"abc", "X"}, {"abc def", "Y"}}), "abc def", "Y", 1},
  };
  for (const Row& row : rows) {
    const PassResult r = apply_dictionary(row.text, row.dictionary);
    EXPECT_EQ(r.text, row.result) << row.name;
    EXPECT_EQ(r.changes, row.changes) << row.name;
  }
}

TEST(ApplyTerms, Table) {
  struct Row {
    const char* name;
    Dictionary dictionary;
    std::string_view text, result;
    std::size_t changes;
  };
  // A window is one word, or two joined by exactly one space; a comma or a second space between
  // them prevents the match. A term with an inner capital or a digit is replaced in any position.
  // One with just a leading capital needs a capital in the text too, and not at a sentence start,
  // where any word has one. So "Кубернетес" is replaced in mid-sentence, but not after "Всё.".
  // Lower-case terms, terms under four letters and terms in another script are skipped.
  const Row rows[] = {
      {"one word with inner capital", with_terms({{"JavaScript", {}}}), "я пишу на джаваскрипт", "я пишу на JavaScript",
       1},
      {"two words one space", with_terms({{"JavaScript", {}}}), "я пишу на джава скрипт", "я пишу на JavaScript", 1},
      {"two spaces stay", with_terms({{"JavaScript", {}}}), "я пишу на джава  скрипт", "я пишу на джава  скрипт", 0},
      {"comma between stays", with_terms({{"JavaScript", {}}}), "джава, скрипт", "джава, скрипт", 0},
      {"dzh reads j", with_terms({{"Jenkins", {}}}), "мы настроили Дженкинс вчера", "мы настроили Jenkins вчера", 1},
      {"capitalised in mid-sentence", with_terms({{"Kubernetes", {}}}), "мы подняли Кубернетес вчера",
       "мы подняли Kubernetes вчера", 1},
      {"capitalised at the start of the text", with_terms({{"Kubernetes", {}}}), "Кубернетес упал.", "Кубернетес упал.",
       0},
      {"capitalised after a full stop", with_terms({{"Kubernetes", {}}}), "Всё. Кубернетес упал.",
       "Всё. Кубернетес упал.", 0},
      {"lower case in mid-sentence", with_terms({{"Kubernetes", {}}}), "мы подняли кубернетес", "мы подняли кубернетес",
       0},
      {"all lower-case term", with_terms({{"javascript", {}}}), "я пишу на джаваскрипт", "я пишу на джаваскрипт", 0},
      {"fewer than four letters", with_terms({{"JSX", {}}}), "пишу джсикс", "пишу джсикс", 0},
      {"non-latin term", with_terms({{"Ёжик", {}}}), "мы Ёжик", "мы Ёжик", 0},
      {"no cyrillic in the text", with_terms({{"JavaScript", {}}}), "javascript", "javascript", 0},
      {"disabled", with_terms({{"JavaScript", {}}}, {}, false), "джаваскрипт", "джаваскрипт", 0},
      {"punctuation kept around the window", with_terms({{"JavaScript", {}}}), "(джаваскрипт)!", "(JavaScript)!", 1},
      {"digit in the term passes the guard", with_terms({{"Web3d", {}}}), "это веб3д", "это Web3d", 1},
  };
  for (const Row& row : rows) {
    const PassResult r = apply_terms(row.text, row.dictionary);
    EXPECT_EQ(r.text, row.result) << row.name;
    EXPECT_EQ(r.changes, row.changes) << row.name;
  }
}

}  // namespace
