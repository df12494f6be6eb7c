/*
 * Checks three text helpers that deal with spacing and sentence starts. collapse_spaces tidies
 * runs of spaces, and capitalize_sentences raises the first letter of each sentence, with Turkish
 * casing when the tag asks for it. ends_with_abbreviation tells whether a text stops at an
 * abbreviation instead of a sentence end, the same distinction that keeps "smith" lower-case after
 * "dr." and "J.".
 */
#include "dictionary/internal/formatting/sentences.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dictionary/language_table.hpp"

namespace {

using namespace vorbellix::dictionary::formatting;
using vorbellix::dictionary::language_table::lang;

TEST(CollapseSpaces, Table) {
  // Plain spaces are merged, but tabs and no-break spaces inside the text are kept. A space before
  // a line feed is dropped while one after it stays: "a  b \n c" gives "a b\n c".
  const struct {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"runs and space before line feed", "a  b \n c", "a b\n c"},
      {"trim both ends", "  a b  ", "a b"},
      {"tabs and no-break spaces kept", "a\t\tb\u00a0\u00a0c", "a\t\tb\u00a0\u00a0c"},
      {"trim line feeds at ends", "\n a \n", "a"},
      {"empty", "", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(collapse_spaces(r.text), r.want) << r.name;
}

TEST(CapitalizeSentences, Table) {
  // A full stop needs white space after it to start a sentence, which protects "3.5" and "e.g.x";
  // the ideographic one does not, so "ok。next" becomes "ok。Next" with the first word raised too.
  // Digits and quotation marks are passed over without using up the capital, hence "3 Apples". A
  // capital can be longer than its letter: ß turns into SS.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> language;
    std::string want;
  } rows[] = {
      {"after full stop", "it works. then stop", std::nullopt, "It works. Then stop"},
      {"abbreviation at start", "e.g. this", std::nullopt, "E.g. this"},
      {"abbreviation mid sentence", "see dr. smith", std::nullopt, "See dr. smith"},
      {"ideographic full stop without space", "好。好", std::nullopt, "好。好"},
      {"after ideographic stop Latin", "ok。next", std::nullopt, "Ok。Next"},
      {"digit first", "3 apples", std::nullopt, "3 Apples"},
      {"Turkish dotted capital", "istanbul", std::string("tr"), "İstanbul"},
      {"Turkic without language from text", "ılık su. ışık", std::nullopt, "Ilık su. Işık"},
      {"no capital inside a number", "it is 3.5 now", std::nullopt, "It is 3.5 now"},
      {"no capital without space", "e.g.x", std::nullopt, "E.g.x"},
      {"after line feed", "one\ntwo", std::nullopt, "One\nTwo"},
      {"quote before letter", "\"hello\" she said. \"bye\"", std::nullopt, "\"Hello\" she said. \"Bye\""},
      {"German sharp s at start", "ßtraße", std::nullopt, "SStraße"},
      {"question and exclamation", "why? yes! ok", std::nullopt, "Why? Yes! Ok"},
      {"initial keeps lower case", "see J. smith", std::nullopt, "See J. smith"},
      {"Cyrillic", "привет. как дела", std::string("ru"), "Привет. Как дела"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(capitalize_sentences(r.text, lang(r.language)), r.want) << r.name;
  }
}

TEST(EndsWithAbbreviation, Table) {
  // The closing full stop is required, so "dr" fails, and it must follow a word, so "." fails.
  // Opening brackets and quotation marks are ignored, as is case.
  const struct {
    const char* name;
    std::string text;
    bool want;
  } rows[] = {
      {"initial", "see J.", true},
      {"after parenthesis", "(approx.", true},
      {"Russian", "т.е.", true},
      {"plain word", "done.", false},
      {"lone full stop", ".", false},
      {"no full stop", "dr", false},
      {"capital abbreviation", "Dr.", true},
      {"after quotation mark", "\"etc.", true},
      {"after guillemet", "«см.", true},
  };
  for (const auto& r : rows) EXPECT_EQ(ends_with_abbreviation(r.text), r.want) << r.name;
}

}  // namespace
