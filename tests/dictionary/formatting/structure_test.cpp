/*
 * Checks the passes that turn spoken commands into structure. apply_spoken_punctuation replaces
 * phrases such as "new line" with the mark itself and repairs the spaces around it, and
 * apply_list_markers turns "first ... second" or "bullet point" into list lines. The remaining
 * tests cover the pieces such passes need: comparing a phrase at a byte offset, checking word
 * edges, finding the word before a position and looking up data for a language tag.
 */
#include "dictionary/internal/formatting/structure.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dictionary/internal/formatting/phrase.hpp"
#include "dictionary/language_table.hpp"

namespace {

using namespace vorbellix::dictionary::formatting;

using vorbellix::dictionary::language_table::lang;
using vorbellix::dictionary::language_table::Row;

TEST(SpokenPunctuation, Table) {
  // Some commands are ordinary words too, so a determiner in front keeps them: "the period" stays,
  // "long period" becomes a full stop. Longer commands must win over shorter ones, or "точка с
  // запятой" would give a full stop followed by stray words. English commands also work under a
  // German tag, but "komma" needs a tag that knows it, which "fr" does not. Marks already in the
  // text are not merged, hence "yes,, no".
  const Row rows[] = {
      {"comma and new line", "so comma we go new line next", std::nullopt, "so, we go\nnext"},
      {"guarded after determiner stays a word", "that was the period", std::nullopt, "that was the period"},
      {"period after a plain word", "that is all period", std::nullopt, "that is all."},
      {"adjective is no determiner", "a long period", std::nullopt, "a long."},
      {"no space after a mark at the end", "wait question mark", std::nullopt, "wait?"},
      {"one space after a mark", "ok comma and then", std::nullopt, "ok, and then"},
      {"capitalised command", "Stop Full Stop then", std::nullopt, "Stop. then"},
      {"new paragraph", "one new paragraph two", std::nullopt, "one\n\ntwo"},
      {"Russian semicolon before full stop", "раз точка с запятой два", std::nullopt, "раз; два"},
      {"Russian guarded after determiner", "эта точка важна", std::nullopt, "эта точка важна"},
      {"Chinese full-width comma without space", "你好逗号世界", std::string("zh"), "你好，世界"},
      {"Chinese line break inside text", "你好换行世界", std::string("zh"), "你好\n世界"},
      {"English commands with German", "eins new line zwei", std::string("de"), "eins\nzwei"},
      {"German komma with de", "ja komma gut", std::string("de"), "ja, gut"},
      {"German komma ignored with fr", "ja komma gut", std::string("fr"), "ja komma gut"},
      {"German komma with nl", "ja komma gut", std::string("nl"), "ja, gut"},
      {"region code uses the base", "ja komma gut", std::string("de-AT"), "ja, gut"},
      {"German guarded after der", "der punkt ist", std::string("de"), "der punkt ist"},
      {"word inside a word stays", "commander colonel", std::nullopt, "commander colonel"},
      {"Turkish dotted capital", "SORU İŞARETİ", std::string("tr"), "?"},
      {"Arabic question mark", "ماذا علامة استفهام", std::string("ar"), "ماذا؟"},
      {"recogniser punctuation kept", "yes, comma no", std::nullopt, "yes,, no"},
      {"all caps", "STOP COMMA GO", std::nullopt, "STOP, GO"},
      {"empty", "", std::nullopt, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(apply_spoken_punctuation(r.text, lang(r.language)), r.want) << r.name;
}

TEST(ListMarkers, Table) {
  // Numbered markers are converted when there are at least two, their numbers rise and no full
  // stop separates them. Gaps are fine and each marker keeps its own number, so first and third
  // give "1." and "3.". Bullets are judged separately: one is enough, even when the numbers in the
  // same text fail. The space before a marker is left in front of the new line feed.
  const struct {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"first and second", "first buy milk second buy eggs", "1. buy milk \n2. buy eggs"},
      {"full stop between numbered markers", "first we eat. second we sleep.", "first we eat. second we sleep."},
      {"one numbered marker", "at first glance", "at first glance"},
      {"numbers not increasing", "third apples first pears", "third apples first pears"},
      {"bullets", "bullet point milk bullet point eggs", "- milk \n- eggs"},
      {"number words out of order", "number two number one", "number two number one"},
      {"number words", "number one milk number two eggs", "1. milk \n2. eggs"},
      {"Russian ordinals", "во-первых молоко во-вторых хлеб", "1. молоко \n2. хлеб"},
      {"Russian counted markers", "пункт один молоко пункт два хлеб", "1. молоко \n2. хлеб"},
      {"gaps allowed", "first milk third eggs", "1. milk \n3. eggs"},
      {"comma and colon after marker skipped", "first, milk second: eggs", "1. milk \n2. eggs"},
      {"bullets kept when numbers fail", "first apples bullet pears", "first apples \n- pears"},
      {"marker inside a word", "firstly", "firstly"},
      {"capitalised marker", "First milk Second eggs", "1. milk \n2. eggs"},
      {"empty", "", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(apply_list_markers(r.text), r.want) << r.name;
}

TEST(PhraseComparison, Table) {
  // The result is the number of bytes matched in the text, not the length of the phrase. "İki"
  // takes 2 + 1 + 1 = 4 bytes although "iki" has 3, so a caller that advanced by the phrase length
  // would stop inside the text's last letter.
  const struct {
    const char* name;
    std::string text, phrase;
    std::optional<std::size_t> want;
  } rows[] = {
      {"same", "comma", "comma", 5},
      {"capitals", "COMMA", "comma", 5},
      {"dotted capital I matches i", "İki", "iki", 4},
      {"dotless matches capital I", "ı", "I", 2},
      {"capital I matches dotless", "I", "ı", 1},
      {"dotless does not match i", "ı", "i", std::nullopt},
      {"short text", "com", "comma", std::nullopt},
      {"Cyrillic capitals", "ТОЧКА", "точка", 10},
  };
  for (const auto& r : rows) EXPECT_EQ(match_phrase(r.text, 0, r.phrase), r.want) << r.name;
}

TEST(WholeWordSpan, Table) {
  // Start and length are in bytes: each Chinese character here takes three, so the command after
  // 你好 starts at 6 and is 6 long. Letters touching a Latin span rule it out, but Chinese
  // neighbours do not, since that script puts no spaces between words.
  const struct {
    const char* name;
    std::string text;
    std::size_t start, length;
    bool want;
  } rows[] = {
      {"whole word", "a um b", 2, 2, true},
      {"inside humble", "humble", 1, 2, false},
      {"start of umbrella", "umbrella", 0, 2, false},
      {"Chinese inside running text", "你好逗号世界", 6, 6, true},
      {"before punctuation", "um,", 0, 2, true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_whole_word_span(r.text, r.start, r.length), r.want) << r.name;
}

TEST(LanguageProfile, RowsAndLookup) {
  // These three counts must be updated together with the tables they measure.
  EXPECT_EQ(language_profiles().size(), 14u);
  EXPECT_EQ(builtin_commands().size(), 20u);
  EXPECT_EQ(builtin_determiners().size(), 31u);
  // Lookup uses the part before "-" or "_", and it is case-sensitive: "DE" below finds nothing.
  EXPECT_EQ(language_profile("pt-BR")->code, "pt");
  EXPECT_EQ(language_profile("zh_Hans")->code, "zh");
  // A null result means the tag has no row of its own, so callers must test the pointer. It does
  // not mean the language lacks commands: the Russian rows above convert without any tag.
  EXPECT_EQ(language_profile("en"), nullptr);
  EXPECT_EQ(language_profile("ru"), nullptr);
  EXPECT_EQ(language_profile("DE"), nullptr);
  EXPECT_EQ(language_profile(std::nullopt), nullptr);
  EXPECT_EQ(previous_word("see the"), "the");
  // Punctuation directly before the position means there is no previous word, so a determiner from
  // an earlier sentence cannot guard a command.
  EXPECT_EQ(previous_word("end."), "");
  EXPECT_TRUE(marker_at("a first b", 2, "first"));
  // The letters match at offset 1, but the "a" before them makes this the inside of a word.
  EXPECT_FALSE(marker_at("afirst b", 1, "first"));
}

}  // namespace
