/*
 * Pins down how the time spoken per language becomes a decoding hint, how a finished stretch
 * changes those statistics, what is passed to the engine, and when a second decode may settle
 * between two languages. The first two tests are tables over plain statistics, with no engine or
 * timer involved. The settling test keeps one router and one clip throughout and swaps engines and
 * preferences in place, so its later steps rely on the state left by the earlier ones.
 */
#include "meeting/live/transcribe_language.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "meeting/live/transcribe_fakes.hpp"

namespace vorbellix::meeting::testing {
namespace {

using namespace live;

// The arguments follow the field order: time per language, language of the last long stretch,
// language of the last stretch. The two trailing ones default to none, so a row names only what
// its case needs.
live::LanguageStats language_stats_of(std::vector<LanguageTime> per, std::optional<std::string> last_long = std::nullopt,
                       std::optional<std::string> last = std::nullopt) {
  return LanguageStats{std::move(per), std::move(last_long), std::move(last)};
}

TEST(LineLanguage, DominantLanguageAndHints) {
  struct Row {
    std::string name;
    live::LanguageStats stats;
    std::optional<std::string> dominant;
    std::int64_t ms;
    std::optional<std::string> hint;
  };
  // A language is dominant when the total reaches 15000 ms and its share reaches 0.75: 15000 of
  // 20000 is exactly 0.75 and passes, 14000 of 20000 is 0.70 and does not, and 12000 + 2000 falls
  // short of the total. Without a dominant language a short stretch gets the last long language
  // instead.
  const std::vector<Row> rows = {
      {"no entries", {}, std::nullopt, 3000, std::nullopt},
      {"under 15 s in all: the last long language", language_stats_of({{"en", 12000}, {"de", 2000}}, "de"), std::nullopt, 3000,
       "de"},
      {"share of exactly 0.75 is dominant", language_stats_of({{"en", 15000}, {"de", 5000}}, "de"), "en", 4999, "en"},
      {"a 5 s stretch gets no hint", language_stats_of({{"en", 15000}, {"de", 5000}}, "de"), "en", 5000, std::nullopt},
      {"share under 0.75", language_stats_of({{"en", 14000}, {"de", 6000}}, "de"), std::nullopt, 1000, "de"},
      {"two equal languages: neither holds the share", language_stats_of({{"en", 10000}, {"de", 10000}}, "en"),
       std::nullopt, 1000, "en"},
      {"total of exactly 15 s", language_stats_of({{"fr", 15000}}), "fr", 0, "fr"},
      {"negative duration counts as short", language_stats_of({{"fr", 15000}}), "fr", -20, "fr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(live::dominant_language(row.stats), row.dominant);
    EXPECT_EQ(live::line_language(row.stats, std::nullopt, row.ms), row.hint);
    // Holds for the 5000 ms row too: an imposed language overrides both the statistics and the
    // length limit.
    EXPECT_EQ(live::line_language(row.stats, "ja", row.ms), "ja") << "an imposed language is the hint";
  }
}

TEST(LineLanguage, NotingAStretch) {
  struct Row {
    std::string name;
    std::optional<std::string> language;
    std::int64_t ms;
    live::LanguageStats after;
  };
  const live::LanguageStats before = language_stats_of({{"en", 6000}}, "en", "en");
  // The limit between short and long is 5000 ms, inclusive. Below it the time and the last long
  // language stay untouched; from it on the time is added, as in 6000 + 7000 = 13000 for a listed
  // language.
  const std::vector<Row> rows = {
      {"short stretch changes the last language only", "de", 4000, language_stats_of({{"en", 6000}}, "en", "de")},
      {"long stretch of a new language is appended", "de", 5000, language_stats_of({{"en", 6000}, {"de", 5000}}, "de", "de")},
      {"long stretch of a listed language adds up", "en", 7000, language_stats_of({{"en", 13000}}, "en", "en")},
      {"codes are compared byte for byte", "EN", 5000, language_stats_of({{"en", 6000}, {"EN", 5000}}, "EN", "EN")},
      {"no language empties the last language", std::nullopt, 9000, language_stats_of({{"en", 6000}}, "en", std::nullopt)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy because the call changes the statistics in place.
    live::LanguageStats stats = before;
    live::note_line_language(stats, row.language, row.ms);
    EXPECT_EQ(stats, row.after);
  }
}

TEST(LineLanguage, DecodeHintsCopyTheTermsAndSendNoPrompt) {
  const std::vector<std::string> terms = {"Kubernetes", "New York"};
  const auto options = live::decode_hints("de", terms);
  EXPECT_EQ(options.vocabulary, terms);
  EXPECT_EQ(options.language, "de");
  EXPECT_EQ(options.prompt, std::nullopt);
  EXPECT_EQ(options.temperature, 0.0f);
  EXPECT_FALSE(options.translate);
  EXPECT_EQ(decode_hints(std::nullopt, {}).language, std::nullopt);
}

TEST(LineLanguage, SettlingOnlyForAnUncertainPairOfTwoScripts) {
  auto router = std::make_shared<ScriptedRouter>();
  auto detecting = std::make_shared<ScriptedEngine>(nullptr, caps(false, false));
  detecting->answers = {heard("Привет всем")};
  router->engines[stt::EngineChoice::Whisper] = detecting;
  // Whisper serves "en" and "de" but not yet "ru", so in the first row the decode that settles for
  // "ru" comes from the engine of "en".
  router->preferences["en"] = {stt::EngineChoice::Whisper};
  router->preferences["de"] = {stt::EngineChoice::Whisper};
  const live::Routed speech{{"en", "de", "ru"}, router, true};
  stt::AudioClip clip;
  // 1600 samples are 100 ms at 16 kHz. Silence will do, since the scripted engine answers from its
  // list and not from the audio.
  clip.samples.assign(1600, 0.0f);
  using stt::route::Uncertain;
  struct Row {
    std::string name;
    stt::route::LanguageDecision decision;
    std::optional<std::string> settled;
  };
  // The first row is the only one that meets every condition: an uncertain decision, a runner-up,
  // two different scripts and a low enough confidence. The rows show 0.6 settling and 0.9 not,
  // without fixing the limit between them.
  const std::vector<Row> rows = {
      {"cyrillic text for (en, ru) settles ru", Uncertain{"en", std::string("ru"), 0.6f}, "ru"},
      {"same script pair", Uncertain{"en", std::string("de"), 0.6f}, std::nullopt},
      {"no runner-up", Uncertain{"en", std::nullopt, 0.6f}, std::nullopt},
      {"confidence of 0.9", Uncertain{"en", std::string("ru"), 0.9f}, std::nullopt},
      {"confident decision", stt::route::Confident{"en", 0.6f}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto settled = live::settle_language(row.decision, speech, clip, {});
    EXPECT_EQ(settled ? std::optional(settled->language) : std::nullopt, row.settled);
  }

  auto hinted = std::make_shared<ScriptedEngine>(nullptr, caps(true, false));
  // The router looks engines up by choice, so replacing the entry is enough; the speech object
  // shares this router and needs no rebuilding.
  router->engines[stt::EngineChoice::Whisper] = hinted;
  EXPECT_FALSE(live::settle_language(Uncertain{"en", std::string("ru"), 0.5f}, speech, clip, {}))
      << "an engine that takes a hint would only write what it is told";
  EXPECT_TRUE(hinted->calls.empty());

  router->engines[stt::EngineChoice::Whisper] = detecting;
  // With "en" gone and "ru" added, the top language has no engine left and the search has to move
  // on to the runner-up's. The clip is then decoded with "ru" as the hint, and Latin text in the
  // answer speaks for "en".
  router->preferences.erase("en");
  router->preferences["ru"] = {stt::EngineChoice::Whisper};
  detecting->answers = {heard("Hello everyone")};
  const auto second_pair = live::settle_language(Uncertain{"en", std::string("ru"), 0.5f}, speech, clip, {});
  ASSERT_TRUE(second_pair) << "the runner-up's engine is tried when the language has none";
  EXPECT_EQ(second_pair->language, "en") << "latin text on the ru engine: the other language";
  EXPECT_EQ(detecting->calls.back().options.language, "ru");
}

}  // namespace
}  // namespace vorbellix::meeting::testing
