/*
 * Checks the steps that decide which language a recording is in and which engine should hear it.
 * Classifier scores become probabilities through softmax, posterior weighs them with a prior, and
 * decide_language combines the result with hints, a sticky language and the audio's length into
 * one of several decision alternatives. stretch_sounds_like asks the same question about one
 * window of a recording, through a router that is faked here. The remaining cases cover the
 * helpers for segments, words, characters and scripts. Nothing here loads a model: the scores are
 * built by hand from the probabilities they should yield.
 */
#include "stt/route.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stt/language_engines.hpp"

namespace vorbellix::stt::route {
namespace {

using Strings = std::vector<std::string>;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Classifier scores whose softmax gives the probabilities back.
LangIdResult heard(std::vector<std::pair<std::string, float>> probabilities) {
  // Softmax of log(p) is p divided by the sum of all p, so the input comes back when it sums to 1.
  // Otherwise it is normalised: a lone {"en", 0.5} comes back as 1.0. A zero is mapped to minus
  // infinity directly.
  LangIdResult r;
  auto labels = std::make_shared<std::vector<std::string>>();
  for (const auto& [label, p] : probabilities) {
    labels->push_back(label);
    r.scores.push_back(p > 0 ? std::log(p) : -kInf);
  }
  r.labels = labels;
  r.names = labels;
  return r;
}

// Leaving out langid means that no classifier ran, which differs from a result whose scores are
// all minus infinity.
LanguageEvidence evidence(Strings languages, std::uint32_t ms, std::optional<LangIdResult> langid = std::nullopt) {
  LanguageEvidence e;
  e.languages = std::move(languages);
  e.duration_ms = ms;
  e.langid = std::move(langid);
  return e;
}

// Probabilities compare to 1e-4; everything else exactly.
void expect_decision(const LanguageDecision& got, const LanguageDecision& want, const char* name) {
  // An ASSERT in a void helper leaves only the helper, so the remaining rows of the table still
  // run. The alternatives have to match before their fields are worth comparing.
  ASSERT_EQ(got.index(), want.index()) << name << ": " << debug_form(got);
  // Alternatives without a p member, such as Fixed and Unscored, count as 0, which keeps the
  // comparison valid for every alternative.
  const auto p_of = [](const LanguageDecision& d) {
    return std::visit([](const auto& v) -> float {
      if constexpr (requires { v.p; }) return v.p; else return 0.0f;
    }, d);
  };
  EXPECT_NEAR(p_of(got), p_of(want), 1e-4) << name;
  // Takes the decision by value, so clearing p touches only a copy. What remains, the codes and
  // the alternative, is then compared exactly.
  const auto without_p = [](LanguageDecision d) {
    std::visit([](auto& v) { if constexpr (requires { v.p; }) v.p = 0; }, d);
    return d;
  };
  EXPECT_EQ(without_p(got), without_p(want)) << name << ": " << debug_form(got);
}

TEST(DecideLanguage, Table) {
  struct Row {
    const char* name;
    LanguageEvidence evidence;
    LanguageTuning tuning;
    LanguageDecision expected;
  };
  auto forced = evidence({"en"}, 0);
  forced.forced = "pt-BR";
  auto forced_word = evidence({"en", "de"}, 0);
  forced_word.forced = "Portuguese";
  // The scores favour en strongly, yet with decide off the first entry wins, cut from "de-AT" to
  // "de".
  auto no_decision = evidence({"de-AT", "en"}, 5000, heard({{"en", 0.99f}}));
  no_decision.decide = false;
  // Both hints name de, the second as a regional tag that is reduced to its base code. With 0.6
  // against 0.4 for each hint, the products are 0.36 and 0.16, and de gets 0.36 / 0.52, about
  // 0.69.
  auto hinted = evidence({"en", "de"}, 0);
  hinted.first_hint = "de";
  hinted.second_hint = "de-DE";
  auto hint_outside = evidence({"en", "de"}, 0);
  hint_outside.first_hint = "fr";
  auto third = evidence({"en", "de", "fr"}, 0);
  third.third_hint = "fr";
  // The three sticky cases differ in how strongly the classifier contradicts de: 0.95 overturns it
  // and 0.85 does not. Under the strict threshold even 0.995 is too little, and the decision then
  // carries the kept language's own probability, 0.005.
  auto sticky_overturned = evidence({"en", "de"}, 2000, heard({{"en", 0.95f}, {"de", 0.05f}}));
  sticky_overturned.sticky = "de";
  auto sticky_kept = evidence({"en", "de"}, 2000, heard({{"en", 0.85f}, {"de", 0.15f}}));
  sticky_kept.sticky = "de";
  auto sticky_strict = evidence({"en", "de"}, 2000, heard({{"en", 0.995f}, {"de", 0.005f}}));
  sticky_strict.sticky = "de";
  LanguageTuning strict;
  strict.confident = strict.strict_confident;
  // The uppercase code still matches the list and comes back as "de". With no scores, its p is the
  // even share of two languages, 0.5.
  auto sticky_without_scores = evidence({"en", "de"}, 5000);
  sticky_without_scores.sticky = "DE";
  auto sticky_outside = evidence({"en", "de"}, 5000);
  sticky_outside.sticky = "fr";

  // Several rows sit on a limit: 999 against 1000 ms for two languages without scores, and 2999
  // against 3000 ms for hearing a language outside the list. In "enough of the list was heard", de
  // and en together hold 0.10 of the probability, so fr is not reported and de gets 0.06 / 0.10 =
  // 0.6. Where two languages are returned, the likelier one comes first if there are scores, and
  // the list's order applies if there are none.
  const std::vector<Row> rows = {
      {"forced wins even outside the list", forced, {}, Fixed{"pt"}},
      {"a forced word gives no code and is ignored", forced_word, {}, Confident{"en", 0.5f}},
      {"no decision takes the first base code", no_decision, {}, Fixed{"de"}},
      {"two hints multiply", hinted, {}, Confident{"de", 0.36f / (0.36f + 0.16f)}},
      {"a hint outside the list counts nothing", hint_outside, {}, Confident{"en", 0.5f}},
      {"the third hint weighs 0.55", third, {}, Confident{"fr", 0.55f}},
      {"one language without scores", evidence({"en"}, 60000), {}, Confident{"en", 1.0f}},
      {"two languages, short audio", evidence({"en", "de"}, 999), {}, Confident{"en", 0.5f}},
      {"two languages, enough audio, no scores", evidence({"en", "de"}, 1000), {}, Unscored{"en", "de"}},
      {"scores naming none of the languages, short", evidence({"en", "de"}, 2999, heard({{"fr", 0.8f}, {"sv", 0.2f}})), {},
       Unscored{"en", "de"}},
      {"a language outside the list is heard", evidence({"en", "de"}, 3000, heard({{"fr", 0.8f}, {"sv", 0.2f}})), {},
       Heard{"fr", 0.8f}},
      {"only the sixteen can be heard", evidence({"en", "de"}, 3000, heard({{"sv", 0.8f}, {"fr", 0.2f}})), {},
       Unscored{"en", "de"}},
      {"outside language too unsure", evidence({"en", "de"}, 3000, heard({{"fr", 0.45f}, {"sv", 0.45f}, {"it", 0.1f}})), {},
       Unscored{"en", "de"}},
      {"enough of the list was heard", evidence({"en", "de"}, 3000, heard({{"fr", 0.9f}, {"de", 0.06f}, {"en", 0.04f}})), {},
       Uncertain{"de", "en", 0.6f}},
      {"confident identification", evidence({"en", "de"}, 2000, heard({{"de", 0.93f}, {"en", 0.07f}})), {},
       Confident{"de", 0.93f}},
      {"uncertain identification", evidence({"en", "de"}, 2000, heard({{"de", 0.3f}, {"en", 0.7f}})), {},
       Uncertain{"en", "de", 0.7f}},
      {"uncertain but short keeps the prior's guess", evidence({"de", "en"}, 500, heard({{"de", 0.3f}, {"en", 0.7f}})), {},
       Confident{"de", 0.3f}},
      {"single candidate uncertain has no second", evidence({"en"}, 2000, heard({{"en", 0.5f}})), {}, Confident{"en", 1.0f}},
      {"sticky overturned by strong evidence", sticky_overturned, {}, Confident{"en", 0.95f}},
      {"sticky kept against weaker evidence", sticky_kept, {}, Confident{"de", 0.15f}},
      {"strict threshold keeps sticky", sticky_strict, strict, Confident{"de", 0.005f}},
      {"sticky without scores", sticky_without_scores, {}, Confident{"de", 0.5f}},
      {"a sticky language outside the list is ignored", sticky_outside, {}, Unscored{"en", "de"}},
      {"scores that are all -inf", evidence({"en", "de"}, 2000, heard({{"en", 0.0f}, {"de", 0.0f}})), {},
       Unscored{"en", "de"}},
  };
  for (const auto& row : rows) expect_decision(decide_language(row.evidence, row.tuning), row.expected, row.name);
}

// These texts have a fixed shape: Fixed prints its code in parentheses, the others print named
// fields, and the optional second language shows as None or Some.
TEST(DecideLanguage, DebugForms) {
  EXPECT_EQ(debug_form(LanguageDecision{Fixed{"de"}}), "Fixed(\"de\")");
  EXPECT_EQ(debug_form(LanguageDecision{Unscored{"en", std::nullopt}}), "Unscored { guess: \"en\", second: None }");
  EXPECT_EQ(debug_form(LanguageDecision{Uncertain{"en", "de", 0.5f}}),
            "Uncertain { top: \"en\", second: Some(\"de\"), p: 0.5 }");
  EXPECT_EQ(debug_form(Strings{"en", "de"}), "[\"en\", \"de\"]");
}

TEST(Scores, RankAndSoftmax) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct RankRow {
    const char* name;
    std::vector<float> scores;
    std::vector<std::size_t> expected;
  };
  // The order must be total, because a plain greater-than is no valid sort order once a NaN is
  // present. Hence NaN ranks above infinity, 0.0 above -0.0, and equal scores keep their index
  // order.
  const std::vector<RankRow> ranks = {
      {"highest first", {0.1f, 0.7f, 0.2f}, {1, 2, 0}},
      {"ties keep index order", {0.5f, 0.5f, 0.9f, 0.5f}, {2, 0, 1, 3}},
      {"positive zero above negative zero", {-0.0f, 0.0f}, {1, 0}},
      {"NaN above infinity", {kInf, nan, -kInf}, {1, 0, 2}},
      {"empty", {}, {}},
  };
  for (const auto& row : ranks) EXPECT_EQ(rank_scores(row.scores), row.expected) << row.name;

  struct SoftmaxRow {
    const char* name;
    std::vector<float> scores;
    std::vector<float> expected;
  };
  // The infinite rows guard against NaN: dividing by a zero sum, or infinity by infinity, would
  // spread it to every entry. Both inputs give zeros instead, so the result need not sum to 1.
  const std::vector<SoftmaxRow> softmaxes = {
      {"normalised", {std::log(0.25f), std::log(0.75f)}, {0.25f, 0.75f}},
      {"minus infinity is zero", {0.0f, -kInf}, {1.0f, 0.0f}},
      {"all minus infinity", {-kInf, -kInf}, {0.0f, 0.0f}},
      {"plus infinity", {kInf, 0.0f}, {0.0f, 0.0f}},
  };
  for (const auto& row : softmaxes) {
    const auto got = softmax(row.scores);
    ASSERT_EQ(got.size(), row.expected.size()) << row.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], row.expected[i], 1e-6) << row.name;
  }
}

TEST(Posterior, PriorWeighsTheClassifier) {
  const LangIdResult result = heard({{"de", 0.5f}, {"en", 0.5f}});
  const std::vector<float> prior{0.8f, 0.2f};
  // The prior follows the order of the candidates, not of the classifier's labels: en gets 0.8 ×
  // 0.5 = 0.4 and de 0.2 × 0.5 = 0.1, which normalise to 0.8 and 0.2.
  const auto post = posterior({"en", "de"}, result, prior);
  ASSERT_TRUE(post);
  EXPECT_NEAR((*post)[0], 0.8f, 1e-5);
  EXPECT_NEAR((*post)[1], 0.2f, 1e-5);
  EXPECT_FALSE(posterior({"fr"}, result, std::vector<float>{1.0f})) << "no candidate scored";
  const auto zero_prior = posterior({"en", "de"}, result, std::vector<float>{0.0f, 0.0f});
  ASSERT_TRUE(zero_prior);
  EXPECT_NEAR((*zero_prior)[0], 0.5f, 1e-5) << "an unusable prior gives the classifier's probabilities";
}

// A router whose identification answers a fixed result and remembers the samples it was given.
class HeardRouter : public SpeechRouter {
 public:
  explicit HeardRouter(std::optional<LangIdResult> result) : result_(std::move(result)) {}
  std::optional<LangIdResult> identify_language(std::span<const float> samples) override {
    given.push_back(samples.size());
    return result_;
  }
  // This override and the two below give empty answers, so whatever a case observes through this
  // router comes from identify_language.
  EngineForLanguage engine_for_language(std::string_view, std::span<const EngineChoice>) override { return {}; }
  std::unique_ptr<SttEngine> engine_for_choice(EngineChoice, std::string_view) override { return nullptr; }
  std::optional<std::vector<local::whisper::SegmentRecord>> whisper_segments(EngineChoice, std::string_view,
                                                                             std::string_view) override {
    return std::nullopt;
  }
  // Holds one entry per identification, the length in samples, so a case can check both how often
  // it was asked and how much audio it got.
  std::vector<std::size_t> given;

 private:
  std::optional<LangIdResult> result_;
};

TEST(StretchSoundsLike, CutsWithMarginAndConfirms) {
  const std::vector<float> recording(16 * 3000, 0.1f);
  auto sure = heard({{"de", 0.98f}, {"en", 0.02f}});
  sure.elapsed_ms = 2.5f;
  struct Row {
    const char* name;
    std::uint32_t start, end;
    const char* language;
    std::optional<LangIdResult> result;
    bool expected;
    std::size_t cut;
  };
  // At 16 samples per millisecond the recording lasts 3000 ms, and 100 ms are added on each side.
  // The window 1000 to 2000 becomes 900 to 2100, or 1200 ms; 40 to 1000 starts at 0 instead of -60
  // and gives 1100 ms; 2500 to 5000 becomes 2400 to 3000, or 600 ms.
  const std::vector<Row> rows = {
      {"a window near the start cuts from sample 0", 40, 1000, "de", sure, true, 1100 * 16},
      {"margins on both sides", 1000, 2000, "de", sure, true, 1200 * 16},
      {"the end is clamped to the recording", 2500, 5000, "de", sure, true, 600 * 16},
      {"the other language is not confirmed", 1000, 2000, "en", sure, false, 1200 * 16},
      {"a language outside the user's list", 1000, 2000, "fr", sure, false, 1200 * 16},
      {"no identification", 1000, 2000, "de", std::nullopt, false, 1200 * 16},
  };
  for (const auto& row : rows) {
    HeardRouter router(row.result);
    std::optional<float> total;
    // "de" is confirmed although the list says "de-DE", so the comparison uses base codes. total
    // stays empty unless an identification took place.
    EXPECT_EQ(stretch_sounds_like(recording, row.start, row.end, row.language, {"en", "de-DE"}, router, {}, total),
              row.expected)
        << row.name;
    ASSERT_EQ(router.given.size(), 1u) << row.name;
    EXPECT_EQ(router.given[0], row.cut) << row.name;
    EXPECT_EQ(total.has_value(), row.result.has_value()) << row.name;
  }
  // Starts from a total that is already set: 1.0 ms plus the 2.5 ms of this identification gives
  // 3.5.
  HeardRouter router(sure);
  std::optional<float> total = 1.0f;
  (void)stretch_sounds_like(recording, 0, 100, "de", {"de"}, router, {}, total);
  EXPECT_FLOAT_EQ(*total, 3.5f) << "identification time adds up";
}

TEST(TextServices, SegmentsTokensCharsAndScripts) {
  const std::vector<TimedSpan> segments{{0, 500}, {500, 900}, {900, 1400}, {1400, 2000}};
  // The window is half open in effect: segment 0 ends at 500 and segment 3 starts at 1400, and
  // neither is taken for merely touching it.
  EXPECT_EQ(segments_in_window(segments, 0, 4, {500, 1400}), (std::vector<std::size_t>{1, 2}));
  // The two numbers bound the indices searched, but the results still index the whole list. On the
  // next line the bound 9 exceeds the four segments and is harmless; there, segments 0 and 2 each
  // overlap the window by 50 ms, which is not enough to be taken.
  EXPECT_EQ(segments_in_window(segments, 2, 4, {0, 2000}), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(segments_in_window(segments, 0, 9, {450, 950}), (std::vector<std::size_t>{1}));

  struct TokenRow {
    const char* name;
    const char* text;
    Strings expected;
  };
  // Lowercasing reaches beyond ASCII, a superscript digit stays within its word, and an underscore
  // separates like any punctuation.
  const std::vector<TokenRow> tokens = {
      {"cjk characters stand alone", "Good, 世界 foo", {"good", "世", "界", "foo"}},
      {"kana too, letters joined", "Ünïcode²カナ", {"ünïcode²", "カ", "ナ"}},
      {"punctuation separates", "a-b_c", {"a", "b", "c"}},
  };
  for (const auto& row : tokens) EXPECT_EQ(word_tokens(row.text), row.expected) << row.name;

  // Counts characters, not bytes: one і and one ї match, although each takes two bytes in UTF-8.
  EXPECT_EQ(count_chars("привіт, їжак", U"іїєґ"), 2u);
  EXPECT_EQ(count_chars("", U"a"), 0u);

  struct ScriptRow {
    const char* tag;
    Script expected;
  };
  // A region is ignored, as in "uk-UA", but letter case is not: "RU" falls to Other although the
  // lowercase code is a known language.
  for (const auto& row : std::vector<ScriptRow>{{"uk-UA", Script::Cyrillic}, {"yue", Script::Han},
                                                {"ja", Script::Japanese}, {"fa", Script::Arabic},
                                                {"RU", Script::Other}, {"fil", Script::Other}})
    EXPECT_EQ(script_of_language(row.tag), row.expected) << row.tag;
}

}  // namespace
}  // namespace vorbellix::stt::route
