/*
 * Pins how a recording gets its language and the engine that decodes it. transcribe_recording asks
 * the request's router, here an AutoRouter over FakeSpeech, which is asked to identify the speech,
 * to pick an engine for the language and then to build that engine. The fake notes each question
 * and the scripted engine notes its calls, so a test can check the steps as well as the result.
 * The last test calls route_for_dictation directly, without router or engine, to pin which request
 * field wins.
 */
#include "pipeline/internal/auto_route.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/log.hpp"
#include "fake_engine.hpp"

namespace vorbellix::pipeline::session {
namespace {

using stt::EngineChoice;
using testing::ScriptedEngine;

// The default time is the one that the log test expects as "scored in 4.3 ms".
stt::LangIdResult heard(std::vector<std::pair<std::string, float>> probabilities, float elapsed_ms = 4.3f) {
  return testing::identified(std::move(probabilities), elapsed_ms);
}

// A plan stand-in: fixed identification, one engine per choice, and a record of what was asked.
class FakeSpeech : public stt::SpeechRouter {
 public:
  // Notes just the length of the audio, enough to show that the whole recording was scored. An
  // unset result stands for a failed or unavailable identification.
  std::optional<stt::LangIdResult> identify_language(std::span<const float> samples) override {
    identified.push_back(samples.size());
    return result;
  }
  // Answers with the same pick for any language and ignores the allowed choices, so a row controls
  // the outcome through pick alone.
  stt::EngineForLanguage engine_for_language(std::string_view tag, std::span<const EngineChoice>) override {
    asked.emplace_back(tag);
    return pick;
  }
  // The request is noted before the null check, so it is on record even when there is no engine. A
  // null engine plays a choice whose model is missing.
  std::unique_ptr<stt::SttEngine> engine_for_choice(EngineChoice choice, std::string_view tag) override {
    engines_for.emplace_back(choice, std::string(tag));
    if (!engine) return nullptr;
    // The caller gets a fresh forwarding object to own, while the scripted engine stays shared;
    // that is how the test can still read its calls after the transcription.
    return std::make_unique<testing::ForwardEngine>(engine);
  }
  std::optional<std::vector<stt::local::whisper::SegmentRecord>> whisper_segments(EngineChoice, std::string_view,
                                                                                  std::string_view) override {
    return std::nullopt;
  }

  std::optional<stt::LangIdResult> result;
  stt::EngineForLanguage pick{EngineChoice::Whisper, EngineChoice::QwenQ8};
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::vector<std::size_t> identified;
  std::vector<std::string> asked;
  std::vector<std::pair<EngineChoice, std::string>> engines_for;
};

// Gives 0 for a decision that carries no p, such as Fixed or Unscored, so rows of different kinds
// can go through one comparison: Confident{"de", 0.95f} gives 0.95 and Fixed{"fr"} gives 0.
float p_of(const LanguageDecision& d) {
  return std::visit([](const auto& v) -> float {
    if constexpr (requires { v.p; }) return v.p; else return 0.0f;
  }, d);
}

// The default of 32000 samples is the 2000 ms that the tests expect, at 16 samples per
// millisecond. A null router will do for tests that only call route_for_dictation.
TranscriptionRequest request_for(const settings::Settings& settings, std::shared_ptr<Router> router,
                                 std::vector<std::string> languages, std::size_t samples = 16000 * 2) {
  TranscriptionRequest r;
  r.samples.assign(samples, 0.1f);
  r.engine_mode = AutoRouting{true};
  r.candidate_languages = std::move(languages);
  r.router = std::move(router);
  // The request keeps a pointer, so the settings must outlive it. Changes made to them later are
  // seen through it, too.
  r.settings = &settings;
  return r;
}

// Each row runs a whole transcription and checks the decision, the options the engine got and the
// routing record. A language set by the mode beats the scores: with "de" at 0.99 the row for "fr"
// still decodes French. Without scores and with two candidates the first is just a guess, and the
// engine is left to hear the language itself.
TEST(AutoRouter, DecidesTheLanguageAndDecodesWithItsEngine) {
  struct Row {
    const char* name;
    std::vector<std::string> languages;
    std::optional<stt::LangIdResult> result;
    std::optional<std::string> mode_language;
    bool translate;
    std::string engine_id;
    LanguageDecision decision;
    std::string language;
    bool style;
    bool heard_freely = false;  // a guess is first decoded with no language by the Whisper choice
  };
  const std::vector<Row> rows = {
      {"identified german", {"en", "de"}, heard({{"de", 0.95f}, {"en", 0.05f}}), std::nullopt, false, "local.whisper",
       Confident{"de", 0.95f}, "de", true},
      {"no identification: the guess is heard freely", {"en", "nl"}, std::nullopt, std::nullopt, false, "local.parakeet",
       Unscored{"en", "nl"}, "en", false, true},
      {"the mode's language is fixed", {"en", "de"}, heard({{"de", 0.99f}, {"en", 0.01f}}), "fr", false, "local.whisper",
       Fixed{"fr"}, "fr", true},
      {"no priming sentence", {"nl"}, std::nullopt, std::nullopt, false, "local.whisper", Confident{"nl", 1.0f}, "nl", false},
      {"translating whisper primes nothing", {"de"}, std::nullopt, std::nullopt, true, "local.whisper",
       Confident{"de", 1.0f}, "de", false},
  };
  for (const auto& row : rows) {
    settings::Settings s;
    s.stt.translate_to_english = row.translate;
    // Fake and engine are new for each row, because the counts below would otherwise include the
    // calls of earlier rows.
    auto speech = std::make_shared<FakeSpeech>();
    speech->result = row.result;
    speech->engine = std::make_shared<ScriptedEngine>(row.engine_id, true);
    speech->engine->answer("hallo welt", std::nullopt);
    auto request = request_for(s, std::make_shared<AutoRouter>(speech), row.languages);
    request.mode_language = row.mode_language;
    core::log::Capture logs;
    const auto out = transcribe_recording(request);
    ASSERT_TRUE(out) << row.name << ": " << out.error().message();
    ASSERT_TRUE(out->routing) << row.name;
    const LanguageDecision& got = out->routing->decision;
    // The kind of decision is compared first, since the two checks after it cannot tell Fixed from
    // Unscored with the same language.
    EXPECT_EQ(got.index(), row.decision.index()) << row.name << ": " << stt::route::debug_form(got);
    EXPECT_EQ(primary_language(got), primary_language(row.decision)) << row.name;
    // Compared with a tolerance because p may be the result of float arithmetic on the scores.
    EXPECT_NEAR(p_of(got), p_of(row.decision), 1e-4) << row.name;
    EXPECT_EQ(out->language, row.language) << row.name;
    // False for a language without a priming sentence, for translation and for a guess that is
    // heard freely.
    EXPECT_EQ(out->style_sample, row.style) << row.name;
    EXPECT_EQ(out->transcript.text, "hallo welt") << row.name;
    // Round brackets matter: this makes one or two copies of the language. A guess asks for its
    // engine twice.
    EXPECT_EQ(speech->asked, std::vector<std::string>(row.heard_freely ? 2 : 1, row.language)) << row.name;
    // One decode in each row, so a guess that was heard freely is not decoded a second time.
    ASSERT_EQ(speech->engine->calls.size(), 1u) << row.name;
    const auto& options = speech->engine->calls[0].options;
    EXPECT_EQ(options.language, row.heard_freely ? std::nullopt : std::optional(row.language)) << row.name;
    EXPECT_EQ(options.prompt, options.language) << row.name;
    EXPECT_EQ(options.translate, row.translate) << row.name;
    ASSERT_EQ(out->routing->runs.size(), 1u) << row.name;
    const LanguageRun& run = out->routing->runs[0];
    EXPECT_EQ(run.language, row.language) << row.name;
    EXPECT_EQ(run.end_ms, 2000u) << row.name;
    EXPECT_EQ(run.engine, static_cast<std::uint8_t>(EngineChoice::Whisper)) << row.name;
    EXPECT_EQ(out->routing->engine_choice, (std::array<std::uint8_t, 2>{3, 0})) << row.name;
    EXPECT_EQ(out->routing->language_id_ms.has_value(), row.result.has_value()) << row.name;
    // The speech is scored once in each row, even where the mode fixes the language or there is a
    // single candidate.
    EXPECT_EQ(speech->identified, std::vector<std::size_t>{32000}) << row.name;
  }
}

// With "de-DE" as the one candidate the p is 1 although 0.9 was heard, and the decision holds the
// short tag "de" while the candidate list keeps the full one.
TEST(AutoRouter, LogsTheDecision) {
  settings::Settings s;
  auto speech = std::make_shared<FakeSpeech>();
  speech->result = heard({{"de", 0.9f}, {"en", 0.1f}});
  speech->engine->answer("hallo", "de");
  core::log::Capture logs;
  ASSERT_TRUE(transcribe_recording(request_for(s, std::make_shared<AutoRouter>(speech), {"de-DE"})));
  EXPECT_TRUE(logs.contains(core::log::Level::Info,
                            "language Confident { language: \"de\", p: 1 } among [\"de-DE\"] from 2000 ms of "
                            "speech (scored in 4.3 ms)"));
}

TEST(AutoRouter, FailuresOfTheRoute) {
  settings::Settings s;
  // With the fallback off, the route's own error has to come back to the caller.
  s.stt.fallback_on_error = false;
  struct Row {
    const char* name;
    bool has_choice;
    bool has_engine;
    std::optional<stt::SttError> engine_error;
    stt::SttError expected;
  };
  const std::vector<Row> rows = {
      {"no engine for the language", false, true, std::nullopt, no_engine_for("en")},
      {"the choice has no model", true, false, std::nullopt, no_engine_for("en")},
      {"the engine fails", true, true, stt::SttError::network("down"), stt::SttError::network("down")},
  };
  for (const auto& row : rows) {
    auto speech = std::make_shared<FakeSpeech>();
    if (!row.has_choice) speech->pick.chosen.reset();
    if (!row.has_engine) speech->engine = nullptr;
    // Needs an engine, so a row with has_engine false must leave engine_error empty.
    if (row.engine_error) speech->engine->fail(*row.engine_error);
    auto request = request_for(s, std::make_shared<AutoRouter>(speech), {"en"});
    request.services.pause = std::make_shared<testing::VirtualPause>();
    const auto out = transcribe_recording(request);
    ASSERT_FALSE(out) << row.name;
    EXPECT_EQ(out.error(), row.expected) << row.name;
  }
  EXPECT_EQ(no_engine_for("ja").text, "No speech model on this computer transcribes ja. Download one in Settings");
}

// Settles the order of the fields. The settings' language comes first and gives Fixed; without it
// the first language signal decides "de" over the first candidate, "en". A route hint beats the
// caller's hint. With auto-detection off the first candidate is taken as Fixed.
TEST(RouteForDictation, RequestFieldsFeedTheDecision) {
  settings::Settings s;
  s.stt.language = "it";
  auto base = request_for(s, nullptr, {"en", "de"});
  EXPECT_EQ(route_for_dictation(base, std::nullopt, 500), LanguageDecision{Fixed{"it"}}) << "the settings' language";
  // All the requests below share this settings object by pointer, so the reset reaches base and
  // each copy made from it.
  s.stt.language.reset();
  auto hinted = base;
  hinted.language_signals = {std::string("de"), std::nullopt, std::nullopt};
  EXPECT_EQ(primary_language(route_for_dictation(hinted, std::nullopt, 500)), "de") << "the first signal";
  auto sticky = base;
  sticky.caller_hint = "de";
  EXPECT_EQ(route_for_dictation(sticky, std::nullopt, 5000), (LanguageDecision{Confident{"de", 0.5f}}))
      << "the caller's hint sticks";
  // Both hints are now set and disagree, which is what makes the order between them visible.
  sticky.route_hint = "en";
  EXPECT_EQ(primary_language(route_for_dictation(sticky, std::nullopt, 5000)), "en") << "the route's hint first";
  auto fixed = base;
  fixed.engine_mode = AutoRouting{false};
  EXPECT_EQ(route_for_dictation(fixed, std::nullopt, 5000), LanguageDecision{Fixed{"en"}}) << "no auto-detect";
}

}  // namespace
}  // namespace vorbellix::pipeline::session
