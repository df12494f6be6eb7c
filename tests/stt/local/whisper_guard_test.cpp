/*
 * Checks the functions that find repetition loops in decoded text and decide what to do about
 * them. split_units turns text into numbered units, and the search for repeated runs and the
 * n-gram counts work on those numbers alone. On whole texts and decodes, the tests then cover
 * whether a text looks looped, whether a retry is worthwhile, which decode to keep and how a loop
 * is cut. Most limits are pinned by pairs of cases just on either side, so changing a threshold
 * shows up here.
 */
#include "stt/internal/local/whisper_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorbellix::stt::local::whisper {
namespace {

// The separator goes only between copies, so the result has no trailing one, and zero copies give
// an empty string.
std::string repeat(std::string_view phrase, int times, std::string_view sep = " ") {
  std::string out;
  for (int i = 0; i < times; ++i) {
    if (i > 0) out += sep;
    out += phrase;
  }
  return out;
}

std::vector<int> ids_of(std::string_view text) {
  std::vector<int> ids;
  for (const Unit& u : split_units(text).units) ids.push_back(u.id);
  return ids;
}

// Each segment is its text, start and end, with times in milliseconds. Text and segments are set
// independently and need not agree, which the retry cases use to try out rates on the same looped
// text.
RawRun decode(std::string text, std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> segments = {}) {
  RawRun d;
  d.text = std::move(text);
  for (auto& [t, a, b] : segments) d.segments.push_back({t, a, b});
  return d;
}

const std::string kTwelve = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima";
// Fifteen copies of two words, so 30 units; the rates in the retry cases are worked out from that
// number.
const std::string kFifteen = repeat("going home", 15);

TEST(WhisperGuard, SplitsTextIntoUnits) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> units;
    // Offsets count bytes of the UTF-8 text, not characters: the É takes two bytes, so the word
    // after "ÉCOLE " starts at 7, and each kana moves on by 3.
    std::vector<std::size_t> offsets;
    // Also true for Thai. A single ideograph among three units is not enough.
    bool mostly_cjk;
  };
  const std::vector<Case> cases = {
      {"empty text", "", {}, {}, false},
      {"case and punctuation do not matter", "Hello, HELLO. hello!", {"hello", "hello", "hello"}, {0, 7, 14}, false},
      {"punctuation inside a word is dropped without ending it", "don't stop", {"dont", "stop"}, {0, 6}, false},
      {"a word of punctuation only is no unit", "a -- b", {"a", "b"}, {0, 5}, false},
      {"the word starts at its first character", "(yes) no", {"yes", "no"}, {0, 6}, false},
      {"Unicode letters are lower-cased", "ÉCOLE Straße", {"école", "straße"}, {0, 7}, false},
      {"digits are kept", "Room 101", {"room", "101"}, {0, 5}, false},
      {"kana and ideographs are units of their own", "こんにちは世界",
       {"こ", "ん", "に", "ち", "は", "世", "界"}, {0, 3, 6, 9, 12, 15, 18}, true},
      {"an ideograph ends a Latin word", "abc漢def", {"abc", "漢", "def"}, {0, 3, 6}, false},
      {"Thai characters are units", "สวัส", {"ส", "ว", "ั", "ส"}, {0, 3, 6, 9}, true},
      {"Unicode white space ends a word", "one\u3000two\u00a0three", {"one", "two", "three"}, {0, 6, 11}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Units u = split_units(c.text);
    std::vector<std::string> texts;
    std::vector<std::size_t> offsets;
    for (const Unit& unit : u.units) {
      texts.push_back(unit.text);
      offsets.push_back(unit.offset);
    }
    EXPECT_EQ(texts, c.units);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(u.mostly_cjk, c.mostly_cjk);
  }
  const Units u = split_units("b a b c a");
  std::vector<int> ids;
  for (const Unit& unit : u.units) ids.push_back(unit.id);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 0, 2, 1})) << "ids number texts in order of first appearance";
}

// The four numbers are start, period, full copies and units of a trailing partial copy. The span
// leaves out the first copy: fifteen copies of two units span (15 - 1) * 2 = 28. That is why three
// copies of one unit and two copies of a pair tie at 2, and the smaller period wins.
TEST(WhisperGuard, FindsTheRepeatedRunOfLargestSpan) {
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::optional<RepeatedRun> run;
  };
  const std::vector<Case> cases = {
      {"fewer than two units", {1}, std::nullopt},
      {"no repeat", {1, 2, 3, 4}, std::nullopt},
      {"one unit three times", {5, 5, 5}, RepeatedRun{0, 1, 3, 0}},
      {"a two-unit phrase fifteen times", ids_of(kFifteen), RepeatedRun{0, 2, 15, 0}},
      {"a partial copy counts", {1, 2, 3, 1, 2, 3, 1, 2}, RepeatedRun{0, 3, 2, 2}},
      {"a later run of larger span wins", {7, 7, 1, 2, 1, 2, 1, 2}, RepeatedRun{2, 2, 3, 0}},
      {"equal spans keep the smaller period", {1, 1, 1, 2, 3, 2, 3}, RepeatedRun{0, 1, 3, 0}},
      {"twelve words twice", ids_of(kTwelve + " " + kTwelve), RepeatedRun{0, 12, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_repeated_run(c.ids), c.run);
  }
  EXPECT_EQ(find_repeated_run(ids_of(kFifteen))->span(), 28u);
}

TEST(WhisperGuard, CountsNgrams) {
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::size_t n;
    // In order: n-grams in all, those that repeat an earlier one, and the highest count of a
    // single n-gram with differing units. 1 2 1 2 1 has four pairs of two kinds, so 4, 2 and 2;
    // five equal units give 4 and 3, but 0 for the last.
    NgramStats stats;
  };
  const std::vector<Case> cases = {
      {"fewer ids than n", {1, 2}, 4, {0, 0, 0}},
      {"all distinct", {1, 2, 3, 4, 5}, 2, {4, 0, 1}},
      {"a repeated pair", {1, 2, 1, 2, 1}, 2, {4, 2, 2}},
      {"one unit repeated is not a mixed n-gram", {3, 3, 3, 3, 3}, 2, {4, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ngram_stats(c.ids, c.n), c.stats);
  }
}

TEST(WhisperGuard, TellsWhetherATextLooksLooped) {
  std::string varied;
  for (int i = 0; i < 100; ++i) varied += "w" + std::to_string(i) + " ";
  std::string window_loop = varied;  // a four-word phrase five times, too far apart for the run test
  // The changing x word keeps the copies from lining up as one run, but the same four-word
  // sequence still occurs five times, which is what has to give it away.
  for (int i = 0; i < 5; ++i) window_loop += "x" + std::to_string(i) + " one two three four ";
  std::string japanese;
  // No spaces are needed, because each of these characters is a unit of its own: ten copies make
  // 30 units.
  for (int i = 0; i < 10; ++i) japanese += "今日は";
  struct Case {
    const char* name;
    std::string text;
    bool looped;
  };
  const std::vector<Case> cases = {
      {"empty text", "", false},
      {"plain sentence", "the quick brown fox jumps over the lazy dog", false},
      {"a two-word phrase fifteen times", kFifteen, true},
      {"a period of three only twice", "a b c a b c d e f", false},
      {"twelve words twice: period of at least eight", kTwelve + " " + kTwelve, true},
      {"one word three times in mixed case", "Stop, STOP. stop!", false},
      {"one word eight times", repeat("no", 8), true},
      {"a phrase recurring more than three times in a window", window_loop, true},
      {"a hundred different words", varied, false},
      {"Japanese phrase repeated", japanese, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_looped(c.text), c.looped);
  }
}

// Looped text alone is not enough, since people do repeat themselves; the speech must also be too
// fast. 30 units in 2 s are 15 per second and call for a retry, while 3 per second do not. Without
// segments no rate can clear the text, so it is retried. A segment is also compared with the
// median: 14 units in 3 s against a median of 1 per second count as too fast, but 10 units in 3 s
// are too few to count, although their ratio to the median is higher.
TEST(WhisperGuard, AsksForARetryOnlyForALoopAtAnImplausibleRate) {
  const std::string loop = kFifteen;
  struct Case {
    const char* name;
    RawRun first;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"not looped", decode("hello there", {{"hello there", 0, 200}}), false},
      {"looped without segments", decode(loop), true},
      {"looped, 30 units in 2 s", decode(loop, {{loop, 0, 2000}}), true},
      {"looped, 30 units in 10 s", decode(loop, {{loop, 0, 10000}}), false},
      {"looped, two segments of 8 units over 4 s each", decode(loop, {{repeat("going home", 4), 0, 4000},
                                                                     {repeat("going home", 4), 4000, 8000}}),
       false},
      {"a segment shorter than a second counts as one second",
       decode(loop, {{repeat("going home", 2), 0, 100}, {repeat("going home", 13), 100, 6000}}), false},
      {"a fast segment against the median", decode(loop, {{"a b", 0, 2000},
                                                          {"c d", 2000, 4000},
                                                          {repeat("going home", 7), 4000, 7000}}),
       true},
      {"a fast segment of few units does not count", decode(loop, {{"a", 0, 2000},
                                                                   {"b", 2000, 4000},
                                                                   {repeat("going home", 5), 4000, 7000}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_retry(c.first), c.retry);
  }
}

// Stricter than looks_looped: twelve words twice look looped but give no phrase, whereas twenty
// words twice do. Two copies are accepted only when the phrase itself is long.
TEST(WhisperGuard, FindsTheLoopPhrase) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<LoopPhrase> phrase;
  };
  const std::vector<Case> cases = {
      {"empty text", "", std::nullopt},
      {"a two-word phrase fifteen times", kFifteen, LoopPhrase{{"going", "home"}, 15}},
      {"twelve words twice: span 12 but two copies and a short period", kTwelve + " " + kTwelve, std::nullopt},
      {"a long phrase twice", repeat(kTwelve + " " + repeat("x", 1) + " one two three four five six seven", 2),
       LoopPhrase{{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
                   "kilo", "lima", "x", "one", "two", "three", "four", "five", "six", "seven"},
                  2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loop_phrase(c.text), c.phrase);
  }
}

// The first copy runs up to where the second begins, punctuation included, so "no, no, no" leaves
// "no,". A partial copy at the end is kept, and white space at both ends goes even when there is
// no loop.
TEST(WhisperGuard, CutsLoopsDownToTheirFirstCopy) {
  struct Case {
    const char* name;
    std::string text;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"empty text", "", ""},
      {"a two-word phrase fifteen times", kFifteen, "going home"},
      {"text around the loop stays", "So I said " + kFifteen + " and left.", "So I said going home and left."},
      {"a trailing partial copy stays", repeat("we will", 6) + " we", "we will we"},
      {"twelve words twice stay", kTwelve + " " + kTwelve, kTwelve + " " + kTwelve},
      {"white space at both ends goes", "  plain words  ", "plain words"},
      {"one word many times", repeat("no", 12, ", "), "no,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_repetition_loops(c.text), c.cut);
  }
}

TEST(WhisperGuard, ChoosesAmongDecodes) {
  const std::string clean = "going home now after a long day at work";
  struct Case {
    const char* name;
    std::vector<RawRun> decodes;
    std::size_t index;
    std::string text;
    // Tells whether the text was shortened. It stays false for a loop found in every decode,
    // because that one is taken as really spoken.
    bool cut;
  };
  // A clean retry must cover enough of the first decode's words, or it is passed over even though
  // it has no repeats. Among looped decodes the fewest repeated four-grams win: 15, 6 and 10
  // copies of a pair have 25, 7 and 15, so index 1 is taken. "home going" counts as a different
  // phrase from "going home", which is why that case has no shared loop.
  const std::vector<Case> cases = {
      {"a clean first decode is kept", {decode(clean)}, 0, clean, false},
      {"a clean retry that covers the first words wins",
       {decode("going home now after " + repeat("a long day", 6)), decode(clean)}, 1, clean, false},
      {"the same loop in every decode is genuine: pass 0 uncut",
       {decode(kFifteen), decode(kFifteen), decode(kFifteen)}, 0, kFifteen, false},
      {"looped decodes without a shared phrase: fewest repeats wins, cut",
       {decode(repeat("going home", 15)), decode(repeat("going home", 6)), decode(repeat("home going", 10))}, 1,
       "going home", true},
      {"a clean retry with other words is passed over and scores not",
       {decode(kFifteen), decode("completely different words here"), decode(repeat("going home", 9))}, 2,
       "going home", true},
      {"a single looped decode is cut", {decode("  " + kFifteen)}, 0, "going home", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChosenDecode chosen = choose_decode(c.decodes);
    EXPECT_EQ(chosen.index, c.index);
    EXPECT_EQ(chosen.text, c.text);
    EXPECT_EQ(chosen.cut, c.cut);
  }
}

// Seven of the ten first words are enough to cover, six are not, and an empty set is covered by
// any text. Repeats are the four-grams beyond the distinct ones: ten units give 7, so "a b" five
// times scores 7 - 2 = 5 and ten different letters score 0.
TEST(WhisperGuard, CoversAndScoresOnWordSets) {
  const auto first = word_set("one two three four five six seven eight nine ten");
  EXPECT_TRUE(covers(first, "one two three four five six seven"));
  EXPECT_FALSE(covers(first, "one two three four five six"));
  EXPECT_TRUE(covers({}, "anything"));
  const std::vector<RawRun> decodes = {decode(repeat("a b", 5)), decode(repeat("c d e f g h i j k l", 1))};
  EXPECT_EQ(ngram_repeats(decodes, 0), 5u);  // 7 four-grams, 2 distinct
  EXPECT_EQ(ngram_repeats(decodes, 1), 0u);
}

}  // namespace
}  // namespace vorbellix::stt::local::whisper
