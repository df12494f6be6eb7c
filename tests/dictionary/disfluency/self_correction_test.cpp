/*
 * Checks that a spoken correction replaces what it corrects: the earlier words and the cue go, and
 * the new words stay. One function handles languages written with spaces and compares runs of
 * words, while the other handles Chinese and Japanese by swapping one value for another. The
 * remaining tests cover the lookups such a decision rests on, namely cue phrases, negations and
 * capitalised names.
 */
#include "dictionary/internal/disfluency/self_correction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dictionary/language_table.hpp"

namespace {

using namespace vorbellix::dictionary::disfluency;

using vorbellix::dictionary::language_table::lang;
using vorbellix::dictionary::language_table::Row;

TEST(SpokenCorrections, Table) {
  const Row rows[] = {
      {"names with prepositions", "I will send it to John, sorry, to Mary", std::string("en"),
       "I will send it to Mary"},
      {"numbers", "we meet at five, no, six", std::string("en"), "we meet at six"},
      {"restatement of a number", "it costs ten dollars, I mean, twelve dollars", std::string("en"),
       "it costs twelve dollars"},
      {"without commas unchanged", "we meet at five no six", std::string("en"), "we meet at five no six"},
      {"negation in the clause", "I do not want the red one, no, the blue one", std::string("en"),
       "I do not want the red one, no, the blue one"},
      {"interjection in the reparandum", "it is fine, correction, great", std::string("en"),
       "it is fine, correction, great"},
      {"explicit cue one word", "it is red, correction, blue", std::string("en"), "it is blue"},
      {"time words", "we meet on monday, no, tuesday", std::string("en"), "we meet on tuesday"},
      {"greeting before a name", "Hi John, sorry, Mary", std::string("en"), "Hi John, sorry, Mary"},
      {"two names", "tell Anna, no, Maria", std::string("en"), "tell Maria"},
      {"German never takes names", "sag Anna, nein, Maria", std::string("de"), "sag Anna, nein, Maria"},
      {"German numbers", "um fünf, nein, sechs", std::string("de"), "um sechs"},
      {"four-word correction is never applied", "send it to the old red box, no, to the new red box",
       std::string("en"), "send it to the old red box, no, to the new red box"},
      {"correction longer than the run before", "I, no, we all", std::string("en"), "I, no, we all"},
      {"Arabic la alone is never applied", "الساعة خمسة، لا، ستة", std::string("ar"), "الساعة خمسة، لا، ستة"},
      {"Arabic la la is applied", "الساعة خمسة، لا لا، ستة", std::string("ar"), "الساعة ستة"},
      {"Russian without language", "встреча в пять, нет, в шесть", std::nullopt, "встреча в шесть"},
      {"all caps cue", "AT FIVE, NO, SIX", std::string("en"), "AT SIX"},
      {"no cue", "plain text, nothing here", std::string("en"), "plain text, nothing here"},
  };
  // A doubtful case leaves the text as it is: a negation in the clause, a greeting before the
  // name, or too long a correction. Names are not replaced in German, where ordinary nouns are
  // capitalised too, but German numbers are. With no language the Russian cues are active.
  for (const Row& r : rows) EXPECT_EQ(apply_spoken_corrections(r.text, lang(r.language)), r.want) << r.name;
}

// Both values must have the same kind and marker, so "星期三" is not replaced by "周四". The new value
// takes the old one's place and the text before it stays: "明天下午三点，不对，四点" gives "明天下午四点".
TEST(CjkCorrections, Table) {
  // Text after the old value survives, as "见" does in "我们四点见". Text after the new value is
  // accepted if it is a particle, or if the old segment was nothing but the value: "三点，不对，四点开会" is
  // corrected, but with "我们" in front it is left alone.
  const Row rows[] = {
      {"Chinese time", "明天下午三点，不对，四点", std::string("zh"), "明天下午四点"},
      {"negated segment", "我不去三点，不对，四点", std::string("zh"), "我不去三点，不对，四点"},
      {"Japanese cue token", "三時、いや、四時", std::string("ja"), "四時"},
      {"Japanese cue prefix", "三時、いや四時", std::string("ja"), "四時"},
      {"Japanese carried particle", "三時まで、いや四時までに", std::string("ja"), "四時までに"},
      {"Chinese particle both sides", "三点吧，不对，四点吧", std::string("zh"), "四点吧"},
      {"segment ending stays", "我们三点见，不对，四点", std::string("zh"), "我们四点见"},
      {"rest is no particle", "我们三点，不对，四点开会", std::string("zh"), "我们三点，不对，四点开会"},
      {"segment is only the value", "三点，不对，四点开会", std::string("zh"), "四点开会"},
      {"same value unchanged", "三点，不对，三点", std::string("zh"), "三点，不对，三点"},
      {"weekday", "星期三，不对，星期四", std::string("zh"), "星期四"},
      {"different weekday prefix", "星期三，不对，周四", std::string("zh"), "星期三，不对，周四"},
      {"Japanese weekday", "月曜日、違う、火曜日", std::string("ja"), "火曜日"},
      {"two corrections in a row", "三点，不对，四点，不对，五点", std::string("zh"), "五点"},
      {"corrections in two sentences", "我们三点见，不对，四点。他们五点，不对，六点", std::string("zh"),
       "我们四点见。他们六点"},
      {"text around kept", "好的。三点，不对，四点！", std::string("zh"), "好的。四点！"},
  };
  // Every row must set a language, because it is dereferenced without a check. The pass continues
  // after a replacement, so "三点，不对，四点，不对，五点" ends as "五点", and each of two sentences gets its own
  // correction.
  for (const Row& r : rows) EXPECT_EQ(apply_cjk_corrections(r.text, *r.language), r.want) << r.name;
}

TEST(CorrectionCues, Lookup) {
  const auto en = corrections_for("en");
  ASSERT_EQ(en.size(), 15u);
  EXPECT_EQ(en.front().phrase, "scratch that");
  // Without a language the 15 English cues are joined by 20 more, 35 in all.
  EXPECT_EQ(corrections_for(std::nullopt).size(), 15u + 20u);
  EXPECT_TRUE(corrections_for("hi").empty());
  // Starts as false so that the test also fails when "لا" is missing from the list. The flag keeps
  // this cue from changing text by itself, while the doubled "لا لا" is applied.
  bool never = false;
  for (const auto& c : corrections_for("ar")) {
    if (c.phrase == "لا") never = c.never_applied;
  }
  EXPECT_TRUE(never);
}

// The match is on the whole token and ignores case, so "Nicht" counts and "note" does not,
// although it begins with "not". "don't" can match because the tokenizer keeps an inner apostrophe
// within the word.
TEST(Negation, Table) {
  const struct {
    const char* word;
    bool want;
  } rows[] = {{"not", true}, {"don't", true}, {"n'importe", true}, {"말고요", true}, {"Nicht", true}, {"note", false}};
  for (const auto& r : rows) {
    const auto tokens = tokenize(r.word);
    EXPECT_EQ(is_negation(tokens, 0), r.want) << r.word;
  }
}

TEST(CapitalisedName, Table) {
  // The index passed below counts tokens, and spaces are tokens too: "tell" is 0, the space 1 and
  // "Anna" 2.
  const auto tokens = tokenize("tell Anna now");
  EXPECT_TRUE(is_capitalised_name(tokens, 2));
  EXPECT_FALSE(is_capitalised_name(tokenize("Anna came"), 0));  // opens the text
  EXPECT_FALSE(is_capitalised_name(tokenize("TELL ANNA"), 2));  // no lower-case letter anywhere
}

}  // namespace
