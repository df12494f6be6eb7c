/*
 * Checks the removal of hesitation sounds and of filler words that open a sentence. Both passes
 * take a text and an optional language tag, which lang() turns from the row's owned string into a
 * view. remove_hesitations works anywhere in a sentence and has to decide which surrounding commas
 * go too, whereas remove_leading_fillers acts at sentence starts. The last test pins the sizes of
 * two word lists.
 */
#include "dictionary/internal/formatting/hesitations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dictionary/language_table.hpp"

namespace {

using namespace vorbellix::dictionary::formatting;

using vorbellix::dictionary::language_table::lang;
using vorbellix::dictionary::language_table::Row;

TEST(RemoveHesitations, Table) {
  const Row rows[] = {
      {"mid sentence", "I um went home", std::nullopt, "I went home"},
      {"start with comma", "um, so we start", std::nullopt, "so we start"},
      {"comma before goes", "I went, um, home", std::nullopt, "I went home"},
      {"acknowledgement keeps comma", "Okay, um, let's go", std::nullopt, "Okay, let's go"},
      {"acknowledgement mid sentence loses comma", "I said okay, um, go", std::nullopt, "I said okay go"},
      {"subordinator keeps comma", "Я думаю, э-э, что он прав", std::nullopt, "Я думаю, что он прав"},
      {"before full stop", "I went, um.", std::nullopt, "I went."},
      {"inside humble", "humble umbrella", std::nullopt, "humble umbrella"},
      {"longest first", "umm yes", std::string("en"), "yes"},
      {"all caps", "UM YES", std::string("en"), "YES"},
      {"Russian long form", "ну э-э-э да", std::string("ru"), "ну да"},
      {"German äh", "äh gut", std::string("de"), "gut"},
      {"German keeps um", "um acht", std::string("de"), "um acht"},
      {"English with region", "uh fine", std::string("en-GB"), "fine"},
      {"language without list", "um ok", std::string("sv"), "um ok"},
      {"row with empty list", "um ok", std::string("ko"), "um ok"},
      {"Japanese with comma", "えーと、明日行きます", std::string("ja"), "明日行きます"},
      {"Japanese after ne stays", "そうですねえー", std::string("ja"), "そうですねえー"},
      {"Japanese maa after kana stays", "そうまー", std::string("ja"), "そうまー"},
      {"Japanese glued to hiragana stays", "えーかな", std::string("ja"), "えーかな"},
      {"Japanese long form", "えーっとですね、はい", std::string("ja"), "はい"},
      {"Chinese full-width comma", "呃，我们走", std::string("zh"), "我们走"},
      {"line start acknowledgement", "done.\nOk, um, next", std::nullopt, "done.\nOk, next"},
  };
  for (const Row& r : rows) EXPECT_EQ(remove_hesitations(r.text, lang(r.language)), r.want) << r.name;
}

TEST(RemoveLeadingFillers, Table) {
  // A filler goes when it opens the text, a sentence or a line and has punctuation behind it,
  // which is removed with it: "Tamam. Şey... gidelim" gives "Tamam. gidelim". The word that
  // follows is not capitalised here. With no tag the text is left alone, unlike in the hesitation
  // table, where untagged "um" is removed.
  const Row rows[] = {
      {"Turkish with comma", "Şey, bence iyi.", std::string("tr"), "bence iyi."},
      {"Turkish after a sentence with dots", "Tamam. Şey... gidelim", std::string("tr"), "Tamam. gidelim"},
      {"Turkish ellipsis character", "Şey… gidelim", std::string("tr"), "gidelim"},
      {"Turkish not at sentence start", "bir şey, sonra", std::string("tr"), "bir şey, sonra"},
      {"Turkish without punctuation", "Şey bence", std::string("tr"), "Şey bence"},
      {"Arabic with Arabic comma", "يعني، نذهب", std::string("ar"), "نذهب"},
      {"other language", "Şey, bence", std::string("de"), "Şey, bence"},
      {"no language", "Şey, bence", std::nullopt, "Şey, bence"},
      {"after line break", "bitti\nşey, yeni", std::string("tr"), "bitti\nyeni"},
  };
  for (const Row& r : rows) EXPECT_EQ(remove_leading_fillers(r.text, lang(r.language)), r.want) << r.name;
}

// Exact counts, so adding or dropping a word in either list means changing the number here as
// well.
TEST(WordLists, Sizes) {
  EXPECT_EQ(subordinators().size(), 29u);
  EXPECT_EQ(interjections().size(), 54u);
}

}  // namespace
