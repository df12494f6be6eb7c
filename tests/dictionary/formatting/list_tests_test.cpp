/*
 * Checks the small decisions that tell a spoken list from an ordinary sentence. Items are cut into
 * normalised words by split_words_owned, and those words feed the test for a leading action verb.
 * items_form_list gives the final yes or no on a set of items, and its rows depend on the same
 * distinctions: or-words, verbs at the start and clause-like items. Several answers change with
 * the language tag.
 */
#include "dictionary/formatting/list_tests.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary::formatting;
using Lang = std::optional<std::string_view>;

TEST(NormalizeListWord, Table) {
  struct Row {
    const char* name;
    std::string_view word, normalized;
  };
  // A word keeps its capitals when it has at least two letters and all are capitals. "A" and "B2"
  // have one letter each, so they are lowered.
  const Row rows[] = {
      {"acronym kept", "NASA", "NASA"},           {"capitalised word lowered", "Milk", "milk"},
      {"single capital lowered", "A", "a"},       {"cyrillic acronym kept", "МГУ", "МГУ"},
      {"mixed case lowered", "iPhone", "iphone"}, {"digits with one letter lowered", "B2", "b2"},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_list_word(row.word), row.normalized) << row.name;
  // Splitting also strips the punctuation around each word, and the acronym rule still holds:
  // "NASA" survives while "Milk!" becomes "milk".
  EXPECT_EQ(split_words_owned("NASA launch, Milk!"), (std::vector<std::string>{"NASA", "launch", "milk"}));
}

TEST(IsOrWord, Table) {
  struct Row {
    const char* name;
    std::string_view word;
    Lang language;
    bool or_word;
  };
  // "o" means "or" in Spanish but is an article in Portuguese, so the tag decides and "pt-BR"
  // counts as Portuguese. Without a tag it is taken as "or".
  const Row rows[] = {
      {"o without language", "o", std::nullopt, true},
      {"o in spanish", "o", "es", true},
      {"o in brazilian portuguese", "o", "pt-BR", false},
      {"ou", "ou", "pt", true},
      {"russian или", "или", std::nullopt, true},
      {"either", "either", "en", true},
      {"and is not", "and", "en", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_or_word(row.word, row.language), row.or_word) << row.name;
}

TEST(StartsWithActionVerb, Table) {
  struct Row {
    const char* name;
    std::string_view item;
    Lang language;
    bool verb;
  };
  // "to" needs a word after it to count. For Spanish, "comprarlo" is recognised through its
  // attached pronoun: without "lo" it is "comprar", an infinitive in -ar. Endings alone would also
  // accept nouns, so "lugar", "кровать" and words in -ость must be turned down.
  const Row rows[] = {
      {"to and a word", "to call mom", "en", true},
      {"lone to", "to", "en", false},
      {"gathering verb", "buy milk", "en", true},
      {"common english verb", "fix the sink", "en", true},
      {"noun", "milk", "en", false},
      {"russian imperative", "сделай это", "ru", true},
      {"russian reflexive infinitive", "купаться", "ru", true},
      {"russian infinitive", "сделать", "ru", true},
      {"russian noun in -ость", "радость", "ru", false},
      {"russian look-alike noun", "кровать", "ru", false},
      {"russian -ти infinitive", "идти", std::nullopt, true},
      {"spanish clitic", "comprarlo", "es", true},
      {"spanish look-alike", "lugar", "es", false},
      {"clitic word in english", "comprarlo", "en", false},
      {"french infinitive", "manger", "fr", true},
      {"short word is no infinitive", "ser", "es", false},
      {"empty item", "", "en", false},
  };
  for (const Row& row : rows) {
    const std::vector<std::string> words = split_words_owned(row.item);
    EXPECT_EQ(starts_with_action_verb(words, row.language), row.verb) << row.name;
  }
  // The ending is not enough by itself: "bar" ends in -ar and "ir" is a real infinitive, yet both
  // are too short to be accepted.
  EXPECT_TRUE(ends_with_infinitive("abrir"));
  EXPECT_FALSE(ends_with_infinitive("ir"));
  EXPECT_FALSE(ends_with_infinitive("bar"));
}

TEST(ItemsFormList, Table) {
  struct Row {
    const char* name;
    std::vector<std::string_view> items;
    Lang language;
    bool list;
  };
  // Verbs must open all items or none, so "buy milk" next to "eggs" is refused. German "die" may
  // be an article or begin a relative clause: "die Milch" passes, but "die wir brauchen" fails on
  // the pronoun after it, and "der morgen kommen wird" on its final auxiliary.
  const Row rows[] = {
      {"nouns", {"milk", "eggs", "bread"}, "en", true},
      {"an or among the items", {"milk", "eggs or bread"}, "en", false},
      {"all start with a verb", {"buy milk", "call mom", "fix the sink"}, "en", true},
      {"one of two starts with a verb", {"buy milk", "eggs"}, "en", false},
      {"clause opener", {"which we need", "eggs"}, "en", false},
      {"german pronoun after the article", {"die Milch", "die wir brauchen"}, "de", false},
      {"german auxiliary at the end", {"Brot", "der morgen kommen wird"}, "de", false},
      {"german article and noun", {"die Milch", "das Brot", "der Käse"}, "de", true},
      {"spanish o is a choice", {"leche", "o pan"}, "es", false},
      {"portuguese o is an article", {"leite", "o pão"}, "pt-BR", true},
  };
  for (const Row& row : rows) EXPECT_EQ(items_form_list(row.items, row.language), row.list) << row.name;
}

}  // namespace
