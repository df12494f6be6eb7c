/*
 * Checks the removal of repeated words alone, and then the full cleaning pass, which also covers
 * corrections, echoes, fillers and the Russian letter "ё". Both take a text and an optional
 * language and return the new text. Rows shared in spirit by the two tables show which step is
 * responsible for a change.
 */
#include "dictionary/internal/disfluency/pass.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dictionary/language_table.hpp"

namespace {

using namespace vorbellix::dictionary::disfluency;

using vorbellix::dictionary::language_table::lang;
using vorbellix::dictionary::language_table::Row;

// A repeat collapses onto its first copy, so "The the cat" gives "The cat" at the start of the
// text. A capitalised second word blocks this, except for the English "I", and so does a
// capitalised first word in mid-sentence, where it may be a name. Commas and line breaks between
// the two words also keep both.
TEST(RepeatedWords, Table) {
  const Row rows[] = {
      {"I I", "I I think so", std::string("en"), "I think so"},
      {"triple", "the the the cat", std::string("en"), "the cat"},
      {"kept double", "very very good", std::string("en"), "very very good"},
      {"number word", "two two", std::string("en"), "two two"},
      {"digits", "12 12", std::string("en"), "12 12"},
      {"capital at text start", "The the cat", std::string("en"), "The cat"},
      {"capital second stays", "the The cat", std::string("en"), "the The cat"},
      {"mid sentence name", "we saw Paris paris", std::string("en"), "we saw Paris paris"},
      {"comma between", "go, go", std::string("en"), "go, go"},
      {"line break between", "cat\ncat", std::string("en"), "cat\ncat"},
      {"relative pronoun after comma", "der Mann, die die Frau", std::string("en"), "der Mann, die die Frau"},
      {"German der der", "und der der Mann", std::string("de"), "und der der Mann"},
      {"Polish ja collapses", "ja ja wiem", std::string("pl"), "ja wiem"},
      {"German ja stays", "ja ja", std::string("de"), "ja ja"},
      {"Turkish collapse-only", "ve ve sonra", std::string("tr"), "ve sonra"},
      {"Turkish other word stays", "gel gel", std::string("tr"), "gel gel"},
      {"kana never split", "はいはい", std::string("ja"), "はいはい"},
      {"Hangul kept double", "네 네", std::string("ko"), "네 네"},
      {"all caps stay: the second word is capitalised", "THE THE END", std::string("en"), "THE THE END"},
      {"capital I after I", "I I", std::string("en"), "I"},
  };
  // The same pair can depend on the language: "ja ja" collapses in Polish but stays in German. In
  // Turkish "ve ve" collapses while an ordinary doubled word such as "gel gel" stays. Numbers stay
  // because "two two" can be two separate values.
  for (const Row& r : rows) EXPECT_EQ(remove_repeated_words(r.text, lang(r.language)), r.want) << r.name;
}

// Text without words comes back untouched, and so does "Well, ...", where removing the filler
// would leave only punctuation. Restoring "ё" applies to Russian or no language, but not to
// English or Ukrainian.
TEST(RemoveDisfluencies, Table) {
  const Row rows[] = {
      {"empty", "", std::string("en"), ""},
      {"spaces only", "   ", std::string("en"), "   "},
      {"Chinese triple doubled word", "这个这个这个问题", std::string("zh"), "这个问题"},
      {"Chinese doubles only in zh", "这个这个问题", std::string("ja"), "这个这个问题"},
      {"echo", "вот это вот хорошо", std::string("en"), "вот это хорошо"},
      {"Ukrainian echo", "ось тут ось", std::string("uk"), "ось тут"},
      {"doubled vot is kept by the repeated words", "вот вот", std::string("en"), "вот вот"},
      {"trailing vot goes as a Russian filler", "вот вот", std::string("ru"), "вот"},
      {"yo with Russian", "еще раз", std::string("ru"), "ещё раз"},
      {"yo without language", "еще раз", std::nullopt, "ещё раз"},
      {"no yo with English", "еще раз", std::string("en"), "еще раз"},
      {"no yo with Ukrainian", "еще раз", std::string("uk"), "еще раз"},
      {"filler at the start keeps the case", "Well, so we start", std::string("en"), "so we start"},
      {"only fillers keep the text", "Well, ...", std::string("en"), "Well, ..."},
      {"unknown language", "I I think, well, yes", std::string("sv"), "I think, well, yes"},
      {"correction then filler", "we meet at five, no, six, you know, ok", std::string("en"),
       "we meet at six ok"},
      {"Chinese correction", "明天下午三点，不对，四点", std::string("zh"), "明天下午四点"},
  };
  // In the combined English row "six" replaces "five" together with the cue, and "you know" then
  // goes with both its commas, giving "we meet at six ok". With "sv" the doubled "I" still
  // collapses, but "well" stays because that language has no fillers. "вот вот" loses a word in
  // Russian through the filler step, not through the repeated words.
  for (const Row& r : rows) EXPECT_EQ(remove_disfluencies(r.text, lang(r.language)), r.want) << r.name;
}

}  // namespace
