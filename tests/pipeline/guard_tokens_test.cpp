/*
 * Covers the layers the cleanup guard is built on, from the bottom up. Text is first cut into
 * folded tokens that remember their place in the source, and list markers and ordinals can be
 * removed from it. Words then get consonant keys that let spellings in Latin and Cyrillic meet.
 * Finally, align pairs the spoken words with the model's, and assess and gaps read losses,
 * additions and translated stretches from that pairing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/internal/guard/align.hpp"
#include "pipeline/internal/guard/tokens.hpp"

namespace vorbellix::pipeline::guard {
namespace {

std::vector<std::string> texts(std::string_view s) { return item_words(s); }

TEST(GuardTokenize, FoldsGroupsSplitsAndCountsNumbers) {
  struct Row {
    const char* name;
    std::string_view text;
    // Number words combine only in descending order: 2 × 1000 + 5 gives "2005" and 1 × 100 + 20
    // gives "120", but "twelve hundred" stays 12 and 100. A digit group needs three digits, so
    // "1,00" splits, and its "00" shrinks to "0" as leading zeros go.
    std::vector<std::string> words;
  } rows[] = {
      {"yo folded", "Ёлка", {"елка"}},
      {"capital sharp s", "STRASSE straße", {"strasse", "straße"}},
      {"comma group", "1,000", {"1000"}},
      {"space groups", "1 000 000", {"1000000"}},
      {"not a group", "1,00", {"1", "0"}},
      {"script change", "москваcity", {"москва", "city"}},
      {"digits join a run", "3d py3.11", {"3d", "py3", "11"}},
      {"each ideograph", "你好", {"你", "好"}},
      {"russian number", "двадцать пять рублей", {"25", "рублей"}},
      {"teen then hundred", "twelve hundred", {"12", "100"}},
      {"tens and units", "twenty five", {"25"}},
      {"scale", "two thousand five", {"2005"}},
      {"hundred", "one hundred twenty", {"120"}},
      {"digits with scale", "5 thousand", {"5000"}},
      {"leading zeros", "007", {"7"}},
      {"two units", "five five", {"5", "5"}},
      {"developer alias", "бранч branch", {"branch", "branch"}},
  };
  for (const Row& row : rows) EXPECT_EQ(texts(row.text), row.words) << row.name;
}

TEST(GuardTokenize, OffsetsPointIntoTheSource) {
  const auto tokens = tokenize("Hi twenty five!");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].text, "25");
  // Two source words became one token, which spans both: "twenty" starts at byte 3 and "five" ends
  // before byte 14, so the "!" stays outside.
  EXPECT_EQ(tokens[1].start, 3u);
  EXPECT_EQ(tokens[1].end, 14u);
}

TEST(GuardListMarkers, RecogniseItemsAndBlankMarkers) {
  struct Row {
    std::string_view line;
    // An empty item means a marker with nothing after it, while no value means no marker at all.
    // The marker has to be followed by a space or the end of the line, which is why "3)buy" and
    // "-item" are not items.
    std::optional<std::string_view> item;
  } rows[] = {
      {"  3) buy milk", "buy milk"}, {"3)", ""},   {"3)buy", std::nullopt}, {"- eggs ", "eggs"},
      {"\u2022 bread", "bread"},     {"*", ""},    {"-item", std::nullopt}, {"1.5", std::nullopt},
      {"123", std::nullopt},         {"12. x", "x"},
  };
  for (const Row& row : rows) EXPECT_EQ(strip_list_marker(row.line), row.item) << row.line;
  // The marker is overwritten with spaces rather than cut out. The length stays the same, so
  // offsets into the line still fit: five characters before "buy" become five spaces.
  EXPECT_EQ(blank_list_marker("  3) buy milk"), "     buy milk");
  EXPECT_EQ(blank_list_marker("3)"), "  ");
  EXPECT_EQ(blank_list_marker("plain"), "plain");
}

TEST(GuardListWords, OrdinalsAndNumberMarkersGo) {
  const auto words = [](std::string_view s) {
    std::vector<std::string> out;
    for (auto& t : drop_list_words(tokenize(s))) out.push_back(t.text);
    return out;
  };
  EXPECT_EQ(words("во-первых купить"), std::vector<std::string>{"купить"});
  // "number" goes only together with the figure after it; the last one has none and stays as an
  // ordinary word.
  EXPECT_EQ(words("first milk number 2 eggs number"), (std::vector<std::string>{"milk", "eggs", "number"}));
}

TEST(GuardKeys, ConsonantKeysMeetAcrossScripts) {
  const auto rec = [](std::string_view s) { return word_record({std::string(s), 0, s.size()}); };
  EXPECT_EQ(rec("kubernetes").key, "kbrnts");
  EXPECT_EQ(rec("кубернетес").key, "kbrnts");
  // The strict key may mix alphabets, since it is only compared and never shown. "jira" and
  // "джира" share it, while "гира" has no strict key and meets "jira" only through the loose one.
  EXPECT_EQ(rec("jira").key, "dжr");
  EXPECT_EQ(rec("jira").loose_key, "gr");
  EXPECT_EQ(rec("джира").key, "dжr");
  EXPECT_EQ(rec("гира").key, std::nullopt);
  EXPECT_EQ(rec("гира").loose_key, "gr");
  EXPECT_EQ(rec("你").key, std::nullopt);
  EXPECT_EQ(script_of("abc"), WordScript::Latin);
  // A single letter from another alphabet leaves the word without a script, as do digits alone.
  EXPECT_EQ(script_of("abcж"), WordScript::None);
  EXPECT_EQ(script_of("42"), WordScript::None);
}

TEST(GuardAlign, SameWordsGiveNoAlignment) {
  EXPECT_FALSE(align("so we need twenty five tickets", "So we need 25 tickets.").has_value());
}

TEST(GuardAlign, FillersLeaveTheInputAndEverythingMatches) {
  const auto al = align("um so like the build failed", "So the build failed.");
  ASSERT_TRUE(al.has_value());
  // Six words were spoken, but "um" and "like" are removed before matching, so they do not count
  // as lost.
  EXPECT_EQ(al->input.size(), 4u);
  const GuardVerdict v = assess(*al);
  EXPECT_EQ(v.lost, 0u);
  EXPECT_EQ(v.added, 0u);
  EXPECT_TRUE(gaps(*al).empty());
}

TEST(GuardAlign, RepeatedWordLosesTheFirstCopy) {
  const auto al = align("the the plan", "the plan");
  ASSERT_TRUE(al.has_value());
  EXPECT_FALSE(al->input_matches[0].matched);
  EXPECT_TRUE(al->input_matches[1].matched);
  EXPECT_EQ(assess(*al).lost, 1u);
  // Input words 0 up to 1 face an empty range in the output, which is how a pure deletion looks.
  EXPECT_EQ(gaps(*al), (std::vector<Gap>{{0, 1, 0, 0}}));
}

TEST(GuardAlign, LimitGrowsWithTheDictation) {
  std::string spoken;
  // The space after each word also keeps the words appended below apart from the last one. Digits
  // join their word, so each "wordN" is a distinct token.
  for (int k = 0; k < 12; ++k) spoken += "word" + std::to_string(k) + " ";
  auto al = align(spoken, spoken + "the a of");
  ASSERT_TRUE(al.has_value());
  GuardVerdict v = assess(*al);
  EXPECT_EQ(v.limit, 5u);
  EXPECT_EQ(v.added, 1u);  // two of the three function words are excused
  for (int k = 12; k < 30; ++k) spoken += "word" + std::to_string(k) + " ";
  al = align(spoken, spoken + "the a of to");
  v = assess(*al);
  EXPECT_EQ(v.limit, 10u);
  // Four function words were added and one counts, so three are excused at 30 words against two at
  // 12; the allowance grows along with the limit.
  EXPECT_EQ(v.added, 1u);
}

TEST(GuardAlign, TranslatedPhraseInsideAnotherLanguage) {
  const auto al = align("я хочу open the door сегодня", "я хочу открыть эту дверь сегодня");
  ASSERT_TRUE(al.has_value());
  // Only the English stretch changed language while the words around it stayed. In the second pair
  // two words are replaced within one language, which is a change but no translation.
  EXPECT_TRUE(assess(*al).translated_part);
  const auto plain = align("я хочу открыть дверь", "я хочу закрыть окно");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(assess(*plain).translated_part);
}

TEST(GuardWords, StrongAndWeakSimilarity) {
  const auto rec = [](std::string_view s) { return word_record({std::string(s), 0, s.size()}); };
  struct Row {
    std::string_view a, b;
    // Related is the weaker test: in these rows every pair that is the same is also related, while
    // "app" and "application" are only related. Very short words get no such leniency in "a" and
    // "an".
    bool same, related;
  } rows[] = {
      {"deploy", "deployment", true, true}, {"test", "tests", true, true}, {"cat", "cats", true, true},
      {"go", "gone", true, true},           {"a", "an", false, false},     {"app", "application", false, true},
      {"jira", "джира", true, true},        {"milk", "bread", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(same_word(rec(row.a), rec(row.b)), row.same) << row.a << " / " << row.b;
    EXPECT_EQ(related_words(rec(row.a), rec(row.b)), row.related) << row.a << " / " << row.b;
  }
}

}  // namespace
}  // namespace vorbellix::pipeline::guard
