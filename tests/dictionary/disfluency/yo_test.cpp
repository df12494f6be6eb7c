/*
 * Checks the return of "ё" to Russian text that was written with "е". Listed words are replaced
 * directly, while "все" is ambiguous between "everyone" and "everything" and is decided by the
 * words and punctuation around it. The last test covers the word forms and verb checks behind that
 * decision.
 */
#include "dictionary/internal/disfluency/yo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vorbellix::dictionary::disfluency;

// Words outside the list stay as they are, even "береза", which could also take "ё". Only a
// leading capital is carried over, so "ЕЩЕ" becomes "Ещё". Surrounding punctuation and the rest of
// a hyphenated word are untouched.
TEST(YoWords, Table) {
  const struct {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"plain", "еще", "ещё"},
      {"capital", "Еще", "Ещё"},
      {"all caps keeps only the first capital", "ЕЩЕ", "Ещё"},
      {"already written", "ещё", "ещё"},
      {"verb", "он идет домой", "он идёт домой"},
      {"word not in the list", "береза", "береза"},
      {"hyphenated", "все-таки да", "всё-таки да"},
      {"punctuation around", "(идет),", "(идёт),"},
  };
  for (const auto& r : rows) EXPECT_EQ(restore_yo_words(r.text), r.want) << r.name;
}

// A singular verb after "все" asks for "всё" and a plural one keeps "все", also across "не". A
// plural verb after the predicate wins, which is why "все было пришли" stays. "что" after a comma
// gives "всё", but "что ли" does not.
TEST(Vsyo, Table) {
  const struct {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"clause end after eto", "это все.", "это всё."},
      {"clause end after imperative", "проверь все.", "проверь всё."},
      {"plural verb", "все пришли", "все пришли"},
      {"singular verb", "все работает", "всё работает"},
      {"vsyo ravno", "все равно", "всё равно"},
      {"comma then chto", "все, что нужно", "всё, что нужно"},
      {"noun is no predicate", "все ответ", "все ответ"},
      {"capital", "Все равно", "Всё равно"},
      {"chto li", "все что ли", "все что ли"},
      {"ne then predicate", "все не работает", "всё не работает"},
      {"end of text after uzhe", "уже все", "уже всё"},
      {"plural after the predicate", "все было пришли", "все было пришли"},
      {"after another punctuation", "все; да", "все; да"},
  };
  for (const auto& r : rows) EXPECT_EQ(restore_vsyo(r.text), r.want) << r.name;
}

TEST(YoPredicates, Table) {
  EXPECT_EQ(yo_form("Все", true), "Всё");
  EXPECT_EQ(yo_form("все", true), "всё");
  EXPECT_EQ(yo_form("все", false), "все");
  EXPECT_TRUE(is_singular_predicate("будет"));
  EXPECT_TRUE(is_singular_predicate("работает"));
  EXPECT_TRUE(is_singular_predicate("получилось"));
  EXPECT_FALSE(is_singular_predicate("тепло"));
  // Ends in "ет" just like "будет" and "работает", so the ending alone is not enough to make a
  // predicate. In the same way the bare letter "т" below is no plural verb.
  EXPECT_FALSE(is_singular_predicate("бюджет"));
  EXPECT_FALSE(is_singular_predicate("ест"));
  EXPECT_TRUE(is_plural_verb("работают"));
  EXPECT_TRUE(is_plural_verb("пришли"));
  EXPECT_FALSE(is_plural_verb("т"));
}

}  // namespace
