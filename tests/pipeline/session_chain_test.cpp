/*
 * Tests what happens when a speech engine fails or the spoken language is in doubt, with scripted
 * engines and a pause that records waits instead of sleeping. Call drives
 * transcribe_with_fallback: retries on one engine, then giving up translation, then the fallback
 * provider. Chain drives transcribe_in_language, which walks the router's engine choices for a
 * language and may first let Whisper listen without one. Both are filled in before run is called,
 * and the tests then read the recorded calls, waits and log lines. Log texts are compared exactly,
 * so a changed wording or an extra line fails a row.
 */
#include "pipeline/internal/session_chain.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "fake_engine.hpp"
#include "fakes/temp_home.hpp"
#include "models/integrity.hpp"
#include "pipeline/internal/auto_route.hpp"

namespace vorbellix::pipeline::session {
namespace {

using namespace std::chrono_literals;
using stt::EngineChoice;
using stt::SttError;
using testing::ScriptedEngine;
using testing::ScriptedRouter;
using testing::VirtualPause;
using Ms = std::chrono::milliseconds;

constexpr std::string_view kSession = "vorbellix_lib::pipeline::session";

// Makes a catalog model look downloaded by creating its files empty and recording them as checked.
// Call it after a TempHome exists, so that the files land in the temporary home. The assertion for
// an unknown id returns from this helper only, and the calling test carries on.
void install(std::string_view id) {
  const auto* model = models::registry::find_model(id);
  ASSERT_NE(model, nullptr) << id;
  for (const auto& path : models::registry::model_dir(*model)) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is there before the
    // next line records it.
    std::ofstream(path).flush();
    models::integrity::Record().remember_checked(path);
  }
}

// Keeps the order of the records and drops their level, so a whole list can be compared at once;
// an empty expected list means nothing was logged under that target.
std::vector<std::string> messages(const core::log::Capture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : logs.of(target)) out.push_back(r.message);
  return out;
}

// One engine call with its retries and the fallback, on virtual time.
struct Call {
  // Shared ownership lets a test replace an engine before the run and still read its recorded
  // calls afterwards.
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>("cloud.openai", true, false);
  std::shared_ptr<ScriptedEngine> fallback = std::make_shared<ScriptedEngine>("cloud.groq", true, false);
  std::shared_ptr<VirtualPause> pause = std::make_shared<VirtualPause>();
  settings::Settings settings;
  SessionServices services;
  // One entry for each time the fallback engine maker was called, in order.
  std::vector<FallbackTarget> fallback_asked;
  bool has_key = true;
  bool cancel_on_first_wait = false;
  bool fallback_maker = true;  // false: the caller gives no engines for the fallback

  // The fallback can answer from the start, so a row that never reaches it shows that the chain
  // decided against it. The fallback_on_error setting is left at its default, and the translation
  // test relies on that being on.
  Call() {
    settings.stt.active_provider = "cloud.openai";
    settings.stt.fallback_provider = "cloud.groq";
    fallback->answer("from the fallback", "en");
  }
  // Installs the services at run time, so flags and engines changed after construction still
  // count. The callbacks capture this, so the Call must stay where it is for as long as they can
  // be used.
  core::Result<stt::Transcript, SttError> run(stt::TranscribeOptions options = {}) {
    services.pause = pause;
    // Turns true once a first wait has been recorded, which places the cancellation between the
    // first failure and the second attempt.
    services.cancelled = [this] { return cancel_on_first_wait && !pause->waits.empty(); };
    services.has_key = [this](std::string_view) { return has_key; };
    // With the flag off, the function stays empty, which is how a caller without fallback engines
    // looks to the chain.
    if (fallback_maker) {
      services.fallback_engine = [this](const FallbackTarget& target, const settings::Settings&) {
        fallback_asked.push_back(target);
        // The chain owns the wrapper it receives, while the scripted engine behind it stays with
        // the test.
        return std::make_unique<testing::ForwardEngine>(fallback);
      };
    }
    const std::vector<float> samples(16000, 0.1f);
    return transcribe_with_fallback(*engine, options, samples, settings, services);
  }
};

// Network failures are tried three times in all, after waits of 250 ms and 1000 ms. A rate limit
// waits the time the provider asked for, up to and including 5000 ms; at 5001 ms the engine is
// given up without a wait. Unauthorized and too-long audio return their error even with the
// fallback on, since these rows expect no fallback call.
TEST(TranscribeWithFallback, RetriesWaitsAndFallback) {
  const SttError net = SttError::network("connection reset");
  struct Row {
    const char* name;
    std::vector<std::optional<SttError>> script;  // none: success
    bool fallback_on_error;
    bool cancel;
    // The exact pauses in order. For three network failures that is two entries, because nothing
    // is waited for after the last attempt.
    std::vector<Ms> waits;
    std::size_t calls;
    std::size_t fallback_calls;
    std::optional<SttError> error;  // none: a transcript
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"two network failures then success", {net, net, std::nullopt}, true, false, {250ms, 1000ms}, 3, 0, std::nullopt, {}},
      {"three network failures: the third is returned, no third wait", {net, net, net}, false, false, {250ms, 1000ms}, 3,
       0, net, {}},
      {"a rate limit waits its retry-after", {SttError::rate_limited("OpenAI", 1500), std::nullopt}, true, false,
       {1500ms}, 2, 0, std::nullopt, {}},
      {"a rate limit of 5 s is still waited", {SttError::rate_limited("OpenAI", 5000), std::nullopt}, true, false,
       {5000ms}, 2, 0, std::nullopt, {}},
      {"a longer rate limit fails now and falls back", {SttError::rate_limited("OpenAI", 5001)}, true, false, {}, 1, 1,
       std::nullopt,
       {"cloud.openai asks to wait 5001 ms, longer than 5000 ms; not waiting for it",
        "cloud.openai failed (rate limited by OpenAI, retry after 5001ms); falling back to cloud.groq"}},
      {"unauthorized: no retry, no fallback", {SttError::unauthorized("OpenAI")}, true, false, {}, 1, 0,
       SttError::unauthorized("OpenAI"), {}},
      {"audio too long: no fallback", {SttError::audio_too_long(700, 600)}, true, false, {}, 1, 0,
       SttError::audio_too_long(700, 600), {}},
      {"a provider failure falls back at once", {SttError::provider("bad answer")}, true, false, {}, 1, 1, std::nullopt,
       {"cloud.openai failed (provider error: bad answer); falling back to cloud.groq"}},
      {"fallback off: the failure is returned", {SttError::provider("bad answer")}, false, false, {}, 1, 0,
       SttError::provider("bad answer"), {}},
      {"a cancelled dictation stops waiting and falls back to nothing", {net, std::nullopt}, true, true, {250ms}, 1, 0,
       net, {}},
  };
  for (const auto& row : rows) {
    Call call;
    call.settings.stt.fallback_on_error = row.fallback_on_error;
    call.cancel_on_first_wait = row.cancel;
    // Queues one result per expected attempt. The cancelled row also queues a success after its
    // failure, so a retry made by mistake would show up as a transcript.
    for (const auto& step : row.script) {
      if (step)
        call.engine->fail(*step);
      else
        call.engine->answer("the words", "en");
    }
    core::log::Capture logs;
    const auto got = call.run();
    EXPECT_EQ(call.pause->waits, row.waits) << row.name;
    EXPECT_EQ(call.engine->calls.size(), row.calls) << row.name;
    EXPECT_LE(call.engine->calls.size(), 3u) << row.name << ": at most three attempts per option set";
    EXPECT_EQ(call.fallback->calls.size(), row.fallback_calls) << row.name;
    if (row.error) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), *row.error) << row.name;
    } else {
      // The streamed error is evaluated only when the assertion fails, so a successful result is
      // never asked for one.
      ASSERT_TRUE(got) << row.name << ": " << got.error().message();
      // The text tells which engine produced the transcript, as the two are scripted with
      // different words.
      EXPECT_EQ(got->text, row.fallback_calls ? "from the fallback" : "the words") << row.name;
    }
    EXPECT_EQ(messages(logs, kSession), row.lines) << row.name;
  }
}

// A failing translation is tried three times, then the same engine gets three more attempts at
// plain transcription, and only then is the fallback asked. The fallback is asked to translate
// again if it can, even though the first engine had already dropped that.
TEST(TranscribeWithFallback, TranslationIsGivenUpBeforeTheFallback) {
  struct Row {
    const char* name;
    bool fallback_translates;
    bool fallback_translate_option;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"a fallback that translates", true, true,
       {"cloud.openai could not translate (network error: down); transcribing instead",
        "cloud.openai failed (network error: down); falling back to cloud.groq"}},
      {"a fallback that cannot translate", false, false,
       {"cloud.openai could not translate (network error: down); transcribing instead",
        "cloud.openai failed (network error: down); falling back to cloud.groq",
        "cloud.groq cannot translate; falling back untranslated"}},
  };
  for (const auto& row : rows) {
    Call call;
    call.settings.stt.translate_to_english = true;
    call.fallback = std::make_shared<ScriptedEngine>("cloud.groq", row.fallback_translates, false);
    call.fallback->answer("in English", "en");
    // This single scripted failure has to serve all six attempts; the test counts on the fake
    // repeating it.
    call.engine->fail(SttError::network("down"));
    stt::TranscribeOptions options;
    options.translate = true;
    options.language = "de";
    core::log::Capture logs;
    const auto got = call.run(options);
    ASSERT_TRUE(got) << row.name;
    // Guards the loop below, which indexes six recorded calls.
    ASSERT_EQ(call.engine->calls.size(), 6u) << row.name;
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(call.engine->calls[i].options.translate, i < 3) << row.name << " " << i;
    // The second set of options starts its own retry schedule, so the two waits appear twice.
    EXPECT_EQ(call.pause->waits, (std::vector<Ms>{250ms, 1000ms, 250ms, 1000ms})) << row.name;
    ASSERT_EQ(call.fallback->calls.size(), 1u) << row.name;
    EXPECT_EQ(call.fallback->calls[0].options.translate, row.fallback_translate_option) << row.name;
    // Giving up translation must not lose the language that was asked for.
    EXPECT_EQ(call.fallback->calls[0].options.language, "de") << row.name;
    EXPECT_EQ(messages(logs, kSession), row.lines) << row.name;
  }
}

TEST(TranscribeWithFallback, WhenThereIsNoFallback) {
  // Must come before the installs and outlive the rows, because the chain looks for downloaded
  // models while it runs.
  vorbellix::testing::TempHome home;
  install("whisper-small");
  install("parakeet-ultra");
  struct Row {
    const char* name;
    std::string active_provider;
    std::string active_model;
    std::string fallback_provider;
    std::optional<std::string> fallback_model;
    std::optional<std::string> language;
    bool has_key;
    std::optional<std::string> target_model;  // the catalog model handed to the engine maker
    std::vector<std::string> lines;
  };
  // Only whisper-small and parakeet-ultra are installed, so whisper-base is refused as not
  // downloaded. A local fallback needs no key: the last row has none and still gets whisper-small,
  // taken from the active model because no fallback model is set. "de-AT" is accepted for a model
  // that is refused for "ja", so a region suffix does not rule a language out.
  const std::vector<Row> rows = {
      {"a cloud fallback without a key", "local.whisper", "whisper-small", "cloud.groq", std::nullopt, std::nullopt, false,
       std::nullopt, {"local.whisper failed and the fallback cloud.groq has no key"}},
      {"the same local model as the active one", "local.whisper", "whisper-small", "local.whisper", std::nullopt,
       std::nullopt, true, std::nullopt, {}},
      {"a fallback model that is not downloaded", "cloud.openai", "whisper-small", "local.whisper", "whisper-base",
       std::nullopt, true, std::nullopt, {}},
      {"a fallback model outside the catalog", "cloud.openai", "whisper-small", "local.whisper", "whisper-giant",
       std::nullopt, true, std::nullopt, {}},
      {"a local fallback that does not know the language", "cloud.openai", "whisper-small", "local.parakeet",
       "parakeet-ultra", "ja", true, std::nullopt, {}},
      {"a local fallback that knows the language", "cloud.openai", "whisper-small", "local.parakeet", "parakeet-ultra",
       "de-AT", true, "parakeet-ultra", {"local.whisper failed (provider error: boom); falling back to local.parakeet"}},
      {"the active model as a local fallback for a cloud provider", "cloud.openai", "whisper-small", "local.auto",
       std::nullopt, std::nullopt, false, "whisper-small", {"local.whisper failed (provider error: boom); falling back to local.auto"}},
  };
  for (const auto& row : rows) {
    Call call;
    // The engine keeps this id in every row, whatever the active provider setting says. That is
    // why the expected lines name local.whisper even where the setting is cloud.openai.
    call.engine = std::make_shared<ScriptedEngine>("local.whisper");
    call.engine->fail(SttError::provider("boom"));
    call.fallback = std::make_shared<ScriptedEngine>("local.parakeet");
    call.fallback->answer("fallback words", std::nullopt);
    call.settings.stt.active_provider = row.active_provider;
    call.settings.stt.active_model = row.active_model;
    call.settings.stt.fallback_provider = row.fallback_provider;
    call.settings.stt.fallback_model = row.fallback_model;
    call.has_key = row.has_key;
    if (row.fallback_provider == "cloud.groq") call.fallback = std::make_shared<ScriptedEngine>("cloud.groq", false, false);
    stt::TranscribeOptions options;
    options.language = row.language;
    core::log::Capture logs;
    const auto got = call.run(options);
    // A row names a target model exactly when its fallback should run, so the same field decides
    // between success and the original error.
    EXPECT_EQ(got.has_value(), row.target_model.has_value()) << row.name;
    if (!got) {
      EXPECT_EQ(got.error(), SttError::provider("boom")) << row.name;
    }
    if (row.target_model) {
      ASSERT_EQ(call.fallback_asked.size(), 1u) << row.name;
      // The model is a pointer that is followed on the next line, so a null one has to end the
      // test here.
      ASSERT_NE(call.fallback_asked[0].model, nullptr) << row.name;
      EXPECT_EQ(call.fallback_asked[0].model->id, *row.target_model) << row.name;
    }
    EXPECT_EQ(messages(logs, kSession), row.lines) << row.name;
    // The refusal for an unsupported language is logged by the speech code under its own target,
    // so the session lines of that row stay empty.
    if (row.language == "ja") {
      EXPECT_EQ(messages(logs, "vorbellix_lib::stt"),
                std::vector<std::string>{"the fallback Parakeet Ultra does not transcribe Some(\"ja\")"});
    }
  }
}

// A caller that gives neither an engine maker nor the application's engines gets no fallback: the
// first failure stands, and the log says why.
TEST(TranscribeWithFallback, NoEnginesGivenForTheFallback) {
  Call call;
  // Leaves the engine maker unset although the provider has a key and the fallback setting is
  // untouched, so the missing maker is the one reason left for the failure to stand.
  call.fallback_maker = false;
  call.engine->fail(SttError::provider("boom"));
  core::log::Capture logs;
  const auto got = call.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SttError::provider("boom"));
  EXPECT_EQ(messages(logs, kSession),
            std::vector<std::string>{"cloud.openai failed and no engines were given for the fallback cloud.groq"});
}

// ---- the chain over the router -----------------------------------------------------------------

struct Chain {
  // The request points at this member, so a copied Chain would still refer to the settings of the
  // one it was copied from.
  settings::Settings settings;
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
  TranscriptionRequest request;
  std::shared_ptr<VirtualPause> pause = std::make_shared<VirtualPause>();

  Chain() {
    // Switches off the provider fallback, so the results come from the router's engines alone.
    settings.stt.fallback_on_error = false;
    request.settings = &settings;
    // Whisper's free hearing is accepted only for these languages; "sv" in a later test lies
    // outside them on purpose.
    request.candidate_languages = {"de", "fr", "en"};
    request.services.pause = pause;
  }
  // Registers a scripted engine under a choice and returns it for scripting. A second call for the
  // same choice replaces the first engine in the router.
  std::shared_ptr<ScriptedEngine> engine(EngineChoice choice, std::string id) {
    auto e = std::make_shared<ScriptedEngine>(std::move(id));
    router->engines[choice] = e;
    return e;
  }
  // The 1.5 is the time spent on language detection, which the chain should hand back unchanged in
  // the routing details. The vocabulary word serves to check that the base options reach the
  // engine.
  core::Result<TranscriptionOutcome, SttError> run(LanguageDecision decision) {
    const std::vector<float> samples(32000, 0.1f);
    stt::TranscribeOptions base;
    base.vocabulary = {"Figma"};
    return transcribe_in_language(samples, base, std::move(decision), 1.5f, request, *router);
  }
};

// The choices are tried in order of preference. One without an engine is passed over silently, a
// failing one is logged and the next is tried, and if all fail the last error is returned. With no
// engine to try at all, the error asks the user to download a model.
TEST(TranscribeInLanguage, EngineChainTriesEachChoiceOnce) {
  struct Row {
    const char* name;
    std::vector<EngineChoice> preferences;
    std::vector<EngineChoice> with_engine;
    std::vector<EngineChoice> failing;
    std::optional<std::string> error;  // the message; none: success
    std::vector<std::string> lines;
    // The first number is the choice that answered, as the cast further down shows. The second
    // stays 2 in both rows that prefer Ultra, even when Whisper answers in its place.
    std::array<std::uint8_t, 2> engine_choice;
  };
  using enum EngineChoice;
  const std::vector<Row> rows = {
      {"the first choice decodes", {Ultra, Whisper}, {Ultra, Whisper}, {}, std::nullopt, {}, {2, 2}},
      {"a failing choice gives way to the next",
       {Ultra, Whisper},
       {Ultra, Whisper},
       {Ultra},
       std::nullopt,
       {"ultra failed on de (provider error: ultra broke); trying the next engine"},
       {3, 2}},
      {"a choice without an engine is skipped", {QwenQ8, Whisper}, {Whisper}, {}, std::nullopt, {}, {3, 0}},
      {"every choice fails: the last error",
       {Ultra, Whisper},
       {Ultra, Whisper},
       {Ultra, Whisper},
       "whisper broke",
       {"ultra failed on de (provider error: ultra broke); trying the next engine",
        "whisper failed on de (provider error: whisper broke); trying the next engine"},
       {}},
      {"no engine at all", {}, {}, {}, "No speech model on this computer transcribes de. Download one in Settings", {}, {}},
      {"choices without engines only", {Ultra}, {}, {}, "No speech model on this computer transcribes de. Download one in Settings",
       {}, {}},
  };
  for (const auto& row : rows) {
    Chain chain;
    chain.router->preferences["de"] = row.preferences;
    std::map<EngineChoice, std::shared_ptr<ScriptedEngine>> engines;
    for (EngineChoice c : row.with_engine) {
      auto e = chain.engine(c, c == Whisper ? "local.whisper" : "local.parakeet");
      // Failing engines use a provider error, which is not retried, so the limit of one call per
      // choice holds for them too.
      if (std::find(row.failing.begin(), row.failing.end(), c) != row.failing.end())
        e->fail(SttError::provider(std::string(stt::engine_choice_id(c)) + " broke"));
      else
        e->answer(std::string(stt::engine_choice_id(c)) + " words", "de");
      engines[c] = e;
    }
    core::log::Capture logs;
    const auto got = chain.run(Confident{"de", 0.97f});
    for (const auto& [c, e] : engines) EXPECT_LE(e->calls.size(), 1u) << row.name << ": each choice at most once";
    EXPECT_EQ(messages(logs, kSession), row.lines) << row.name;
    if (row.error) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().text, *row.error) << row.name;
      // A failed row has no outcome to look into, so the checks below are left out.
      continue;
    }
    ASSERT_TRUE(got) << row.name << ": " << got.error().message();
    EXPECT_EQ(got->language, "de") << row.name;
    ASSERT_TRUE(got->routing) << row.name;
    EXPECT_TRUE(got->routing->runs.empty()) << row.name;
    EXPECT_EQ(got->routing->engine_choice, row.engine_choice) << row.name;
    EXPECT_EQ(got->routing->language_id_ms, 1.5f) << row.name;
    EXPECT_EQ(got->routing->decision, (LanguageDecision{Confident{"de", 0.97f}})) << row.name;
    const auto& used = engines.at(static_cast<EngineChoice>(row.engine_choice[0]));
    ASSERT_EQ(used->calls.size(), 1u) << row.name;
    EXPECT_EQ(used->calls[0].options.language, "de") << row.name;
    EXPECT_EQ(used->calls[0].options.prompt, "de") << row.name;
    EXPECT_EQ(used->calls[0].options.vocabulary, std::vector<std::string>{"Figma"}) << row.name;
    // Only Whisper is expected to report a style sample here; the Parakeet engine gets the same
    // options and must not.
    EXPECT_EQ(got->style_sample, used->id() == "local.whisper") << row.name << ": de has a priming sentence";
  }
}

// When the language is a guess, Whisper first decodes with no language set, and what it hears can
// change the decision. Hearing "fr" while the guess was "de" turns the decision into "fr" with
// "de" as runner-up and keeps the 0.6. The text is kept if Whisper also serves the new language,
// otherwise the preferred engine decodes again. Hearing "sv", which is no candidate, leads to a
// second decode in "de".
TEST(TranscribeInLanguage, AGuessIsHeardFreelyByWhisperFirst) {
  using enum EngineChoice;
  struct Row {
    const char* name;
    LanguageDecision decision;
    std::optional<std::string> heard;
    std::vector<EngineChoice> fr_preferences;
    std::string language;
    LanguageDecision outcome_decision;
    std::size_t whisper_calls;
    std::size_t ultra_calls;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"whisper hears a candidate it also serves", Uncertain{"de", "en", 0.6f}, "fr", {Whisper}, "fr",
       Uncertain{"fr", "de", 0.6f}, 1, 0, {"uncertain between de and Some(\"en\"); whisper heard Some(\"fr\")"}},
      {"the heard candidate goes to another engine: decoded again", Uncertain{"de", "en", 0.6f}, "fr", {Ultra}, "fr",
       Uncertain{"fr", "de", 0.6f}, 1, 1, {"uncertain between de and Some(\"en\"); whisper heard Some(\"fr\")"}},
      {"a language outside the candidates: decoded again in the guess", Uncertain{"de", "en", 0.6f}, "sv", {Whisper},
       "de", Uncertain{"de", "en", 0.6f}, 2, 0, {}},
      {"nothing heard for an unscored guess: the text stands", Unscored{"de", std::nullopt}, std::nullopt, {Whisper},
       "de", Unscored{"de", std::nullopt}, 1, 0, {}},
      {"the guess itself heard", Uncertain{"de", "fr", 0.7f}, "de-DE", {Whisper}, "de", Uncertain{"de", "fr", 0.7f}, 1,
       0, {}},
  };
  for (const auto& row : rows) {
    Chain chain;
    chain.router->preferences["de"] = {Whisper};
    chain.router->preferences["fr"] = row.fr_preferences;
    auto whisper = chain.engine(Whisper, "local.whisper");
    whisper->answer("heard words", row.heard);
    // Answers are used in order: the first goes to the free hearing, and this one is reached only
    // when Whisper has to decode again in the guessed language.
    whisper->answer("words in the guess", "de");
    auto ultra = chain.engine(Ultra, "local.parakeet");
    ultra->answer("parakeet words", std::nullopt);
    core::log::Capture logs;
    const auto got = chain.run(row.decision);
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(got->language, row.language) << row.name;
    EXPECT_EQ(got->routing->decision, row.outcome_decision) << row.name << ": " << stt::route::debug_form(got->routing->decision);
    EXPECT_EQ(whisper->calls.size(), row.whisper_calls) << row.name;
    EXPECT_EQ(ultra->calls.size(), row.ultra_calls) << row.name;
    ASSERT_FALSE(whisper->calls.empty());
    EXPECT_EQ(whisper->calls[0].options.language, std::nullopt) << row.name << ": heard with no language";
    // With one Whisper call and no other, the freely heard text is the final one. Its language is
    // still set to the plain code, so "de-DE" is reported as "de", and a transcript that named no
    // language gets the guess.
    if (row.whisper_calls == 1 && row.ultra_calls == 0) {
      EXPECT_EQ(got->transcript.text, "heard words") << row.name;
      EXPECT_EQ(got->transcript.language, row.language) << row.name;
      EXPECT_FALSE(got->style_sample) << row.name;
    }
    EXPECT_EQ(messages(logs, kSession), row.lines) << row.name;
  }
}

// The router knows no engine at all here, so neither the free hearing nor the normal chain can
// run, and the error names the guessed language.
TEST(TranscribeInLanguage, NoEngineForTheGuess) {
  Chain chain;
  const auto got = chain.run(Unscored{"ko", std::nullopt});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SttError::provider("No speech model on this computer transcribes ko. Download one in Settings"));
}

// Choosing a language fills in both the language and the prompt and leaves vocabulary and
// temperature alone. Translation is requested only when the setting is on and the engine can
// translate; either one being off is enough to drop it, and a missing language does not prevent
// it.
TEST(SessionOptions, LanguageAndTranslation) {
  settings::Settings s;
  s.stt.translate_to_english = true;
  stt::TranscribeOptions base;
  base.vocabulary = {"Docker"};
  base.temperature = 0.3f;
  const auto with = options_with_language(base, "pt");
  EXPECT_EQ(with.language, "pt");
  EXPECT_EQ(with.prompt, "pt");
  EXPECT_EQ(with.vocabulary, base.vocabulary);
  EXPECT_EQ(with.temperature, 0.3f);
  EXPECT_TRUE(options_for_engine(s, base, ScriptedEngine("local.whisper", true), std::nullopt).translate);
  EXPECT_FALSE(options_for_engine(s, base, ScriptedEngine("local.parakeet", false), "de").translate);
  s.stt.translate_to_english = false;
  EXPECT_FALSE(options_for_engine(s, base, ScriptedEngine("local.whisper", true), "de").translate);
}

}  // namespace
}  // namespace vorbellix::pipeline::session
