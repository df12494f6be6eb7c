/*
 * Runs filler removal on whole sentences and checks the table that feeds it. A helper selects the
 * phrases for a language and hands them, with the same language, to the removal, so each expected
 * string covers both the choice of filler and the repair of commas and spaces around it. The table
 * test then pins the entry counts, the longest-first order and the fallback when no language is
 * given.
 */
#include "dictionary/internal/disfluency/fillers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "dictionary/internal/disfluency/filler_tables.hpp"
#include "dictionary/language_table.hpp"
#include "text/utf8.hpp"

namespace {

using namespace vorbellix::dictionary::disfluency;

using vorbellix::dictionary::language_table::lang;
using vorbellix::dictionary::language_table::Row;

// The language is needed twice: it selects the phrases and is also passed to the removal itself.
// With no language both English and Russian fillers go, as the "Well" and "Блин" rows show.
std::string run(const std::string& text, const std::optional<std::string>& language) {
  return remove_fillers(text, fillers_for(lang(language)), lang(language));
}

TEST(RemoveFillers, Table) {
  // Many fillers are also ordinary words, so their neighbours decide. "like" goes between commas
  // but stays before "5" or "five", where it means "about", while the pure sound "er" goes even
  // before a number. Commas differ too: "It was, you know, great" loses both, but "Okay, you know,
  // fine" keeps one after the interjection, and a Russian "что" clause keeps the comma before it.
  const Row rows[] = {
      {"lead comma", "Well, I think so", std::string("en"), "I think so"},
      {"between commas both go", "It was, you know, great", std::string("en"), "It was great"},
      {"interjection keeps its comma", "Okay, you know, fine", std::string("en"), "Okay, fine"},
      {"protected after a word", "do you know, it works", std::string("en"), "do you know, it works"},
      {"like needs a comma before", "I like it", std::string("en"), "I like it"},
      {"like between commas", "it was, like, huge", std::string("en"), "it was huge"},
      {"like before a digit stays", "it took, like 5 minutes", std::string("en"), "it took, like 5 minutes"},
      {"like before a number word stays", "it took, like five minutes", std::string("en"),
       "it took, like five minutes"},
      {"pure sound before a number goes", "it took, er, 5 minutes", std::string("en"), "it took 5 minutes"},
      {"all caps filler", "WELL, WE GO", std::string("en"), "WE GO"},
      {"French voila after le stays", "le voilà.", std::string("fr"), "le voilà."},
      {"Russian vot after i stays", "и вот.", std::string("ru"), "и вот."},
      {"Russian vot trailing goes", "он пришёл вот.", std::string("ru"), "он пришёл."},
      {"French ben before oui", "ben oui", std::string("fr"), "oui"},
      {"French ben before other word", "ben alors non", std::string("fr"), "alors non"},
      {"French ben before plain word stays", "ben voyons", std::string("fr"), "ben voyons"},
      {"French quoi before question", "c'est bien, quoi ?", std::string("fr"), "c'est bien, quoi ?"},
      {"French quoi before full stop", "c'est bien, quoi.", std::string("fr"), "c'est bien."},
      {"Russian subordinator keeps comma", "я думаю, ну, что это так", std::string("ru"), "я думаю, что это так"},
      {"Russian kak by before infinitive", "надо, как бы сделать", std::string("ru"), "надо, как бы сделать"},
      {"Russian kak by trailing", "это, как бы, странно", std::string("ru"), "это странно"},
      {"German also at text start", "also, wir fangen an", std::string("de"), "wir fangen an"},
      {"German also after a sentence", "Gut. also, wir fangen an", std::string("de"), "Gut. also, wir fangen an"},
      {"Japanese nanka before aru stays", "それは、なんか、あるよ", std::string("ja"), "それは、なんか、あるよ"},
      {"Chinese nage after zhege stays", "这个，那个，好", std::string("zh"), "这个，那个，好"},
      {"Chinese filler between commas", "我们，那个，走吧", std::string("zh"), "我们，走吧"},
      {"ru no language", "Блин, опять", std::nullopt, "опять"},
      {"en no language", "Well, fine", std::nullopt, "fine"},
      {"restatement marker around values stays", "at five, i mean, at six", std::string("en"),
       "at five, i mean, at six"},
      {"restatement marker without values goes", "tea, i mean, really", std::string("en"), "tea really"},
      {"Spanish o sea before que stays", "o sea que no", std::string("es"), "o sea que no"},
      {"line break is a clause start", "ok\nwell, go", std::string("en"), "ok\ngo"},
      {"nothing to remove is byte for byte", "a  b ,c", std::string("en"), "a  b ,c"},
  };
  // "i mean" stays between two values, since dropping it would run them together as "at five at
  // six". Without values around it, it is an ordinary filler and goes.
  for (const Row& r : rows) EXPECT_EQ(run(r.text, r.language), r.want) << r.name;
}

TEST(FillerTable, RowsAndOrder) {
  // Expected number of entries for each language code. Adding or removing a filler in the table
  // means changing the count here as well.
  const std::map<std::string_view, std::size_t> sizes = {
      {"en", 12}, {"ru", 18}, {"uk", 12}, {"es", 9},  {"pt", 10}, {"de", 9},  {"fr", 13}, {"it", 14},
      {"pl", 10}, {"zh", 13}, {"ja", 10}, {"ko", 15}, {"ar", 20}, {"tr", 21}, {"nl", 20},
  };
  ASSERT_EQ(filler_rows().size(), sizes.size());
  // at() throws for a code that the map does not have, so a renamed or unknown row fails the test
  // instead of being skipped.
  for (const FillerRow& row : filler_rows()) EXPECT_EQ(row.entries.size(), sizes.at(row.code)) << row.code;

  // A tag with a region resolves to the row of its base language, so "en_US" yields the 12 English
  // entries.
  const auto en = fillers_for("en_US");
  ASSERT_EQ(en.size(), 12u);
  EXPECT_EQ(en.front()->phrase, "basically");  // longest first; "literally" has the same length, later
  // Length is measured in characters, not bytes, and ties are allowed, hence "greater or equal".
  // Sorting this way puts a long phrase ahead of any shorter one it contains.
  for (std::size_t i = 1; i < en.size(); ++i) {
    EXPECT_GE(vorbellix::text::char_count(en[i - 1]->phrase), vorbellix::text::char_count(en[i]->phrase));
  }
  // 30 is the 12 English entries plus the 18 Russian ones.
  EXPECT_EQ(fillers_for(std::nullopt).size(), 30u);
  EXPECT_TRUE(fillers_for("sv").empty());
}

}  // namespace
