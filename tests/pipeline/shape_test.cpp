/*
 * Runs transcribe_and_shape against doubles for the speech engine and the automatic router, and
 * checks the text, provider, language, timings and errors that come back. A request built by the
 * fixture either names one engine or carries an AutoRoute with the router. Both doubles are held
 * by shared pointer, so a test scripts the answer first, moves the request into the call and
 * afterwards reads what the double recorded. Settings sit in the fixture and must be changed
 * before the call. The last test sends the language event through a headless shell.
 */
#include "pipeline/shape.hpp"

#include <gtest/gtest.h>

#include "app/shell_fixture.hpp"
#include "fake_engine.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::pipeline::shape {
namespace {

using testing::ScriptedEngine;

// Returns a copy of the stored outcome on each call, so one script can serve several requests. It
// cannot be made to fail; error paths are tested through the named engine instead.
class ScriptedRouter : public session::Router {
 public:
  core::Result<session::TranscriptionOutcome, stt::SttError> transcribe_automatic(
      const session::TranscriptionRequest& r) override {
    ++calls;
    caller_hint = r.caller_hint;
    return outcome;
  }
  // Scripts an outcome made of language runs. Each run's text is added with a space after it, so
  // "well hello" and "there friend" give "well hello there friend " with a trailing space. The old
  // text is cleared first because one router serves all rows of a table.
  void runs(std::vector<session::LanguageRun> runs) {
    outcome.transcript.provider = "local.qwen";
    outcome.transcript.text.clear();
    for (const auto& run : runs) outcome.transcript.text += run.text + " ";
    session::Routing routing;
    // The runs may be moved only here, after the loop above has read their texts.
    routing.runs = std::move(runs);
    routing.decision = session::Confident{"de", 0.95f};
    outcome.routing = std::move(routing);
  }
  session::TranscriptionOutcome outcome;
  int calls = 0;
  std::optional<std::string> caller_hint;
};

class TranscribeAndShape : public ::testing::Test {
 protected:
  // With the voice filter off, the constant 0.1 samples reach the engine without being judged as
  // speech or silence. The silent-recording test switches it on again.
  TranscribeAndShape() { settings.audio.vad_enabled = false; }

  // The defaults make one second of audio: 16000 samples at 16000 per second. The engine pointer
  // is copied at this moment, so a test that swaps the engine must do so before it calls this.
  ShapeRequest named(std::size_t samples = 16000, std::uint32_t rate = 16000) {
    ShapeRequest r;
    r.samples.assign(samples, 0.1f);
    r.sample_rate = rate;
    r.route = engine;
    return r;
  }
  // The sample rate is left at the request's own default.
  ShapeRequest automatic(std::size_t samples = 16000) {
    ShapeRequest r;
    r.samples.assign(samples, 0.1f);
    r.route = AutoRoute{{"de", "en"}, router, std::nullopt, std::nullopt, std::nullopt};
    return r;
  }

  settings::Settings settings;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>("local.whisper");
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
};

TEST_F(TranscribeAndShape, ShapesTheTranscriptAndTimesItsSteps) {
  settings.dictionary.replacements = {{"vorbelix", "Vorbellix"}};
  settings.stt.language = "en";
  // The engine reports no language, so the "en" expected below has to come from the setting.
  engine->answer("um so vorbelix is ready", std::nullopt);
  auto out = transcribe_and_shape(named(32000, 16000), settings);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(engine->calls.size(), 1u);
  EXPECT_EQ(engine->calls[0].samples, 32000u) << "16 kHz is not resampled";
  EXPECT_EQ(engine->calls[0].sample_rate, 16000u);
  EXPECT_EQ(out->text, "So Vorbellix is ready");
  EXPECT_EQ(out->provider, "local.whisper");
  EXPECT_EQ(out->language, "en");
  // One word was replaced. Dropping "um" and raising the first letter do not count as dictionary
  // changes.
  EXPECT_EQ(out->dictionary_changes, 1u);
  EXPECT_TRUE(out->session_flag) << "Whisper decoded it with the English priming sentence";
  // 32000 samples at 16000 per second are 2 s, given in milliseconds.
  EXPECT_EQ(out->substeps.at(StageKey::Recording), 2000u);
  EXPECT_TRUE(out->substeps.contains(StageKey::Prepare));
  EXPECT_TRUE(out->substeps.contains(StageKey::Stt));
  // The raw transcript stays beside the shaped text, with the filler word and the old spelling
  // still in it.
  EXPECT_EQ(out->transcript.text, "um so vorbelix is ready");
}

TEST_F(TranscribeAndShape, RecordingLengthUsesTheDeviceRate) {
  engine->answer("fine", "en");
  auto out = transcribe_and_shape(named(48000, 48000), settings);
  ASSERT_TRUE(out);
  // 48000 samples at 48000 per second are 1000 ms. Dividing the 16000 resampled samples by the
  // device rate would give 333 ms instead.
  EXPECT_EQ(out->substeps.at(StageKey::Recording), 1000u);
  EXPECT_EQ(engine->calls[0].samples, 16000u);
}

TEST_F(TranscribeAndShape, ReadAheadTextIsJoinedInFront) {
  engine->answer("and the rest", "de");
  auto r = named();
  r.readahead_text = "this came first";
  r.readahead_language = "en";
  auto out = transcribe_and_shape(std::move(r), settings);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "This came first and the rest");
  EXPECT_EQ(out->language, "de") << "the session's language comes first";
  // The read-ahead language is not forced on a named engine: its options carry no language.
  EXPECT_EQ(engine->calls.at(0).options.language, std::nullopt);
  EXPECT_FALSE(out->session_flag) << "no style flag once read-ahead text was joined";

  // The read-ahead language goes to the session as the caller's hint.
  router->outcome.transcript.text = "weiter";
  router->outcome.transcript.provider = "local.qwen";
  auto a = automatic();
  a.readahead_text = "erst";
  a.readahead_language = "de";
  ASSERT_TRUE(transcribe_and_shape(std::move(a), settings));
  EXPECT_EQ(router->caller_hint, "de");
}

TEST_F(TranscribeAndShape, NothingToTranscribe) {
  struct Row {
    const char* name;
    std::size_t samples;
    std::string transcript;
    std::optional<std::string> readahead;
    bool no_speech;
    std::string text;
  };
  // Blank read-ahead text counts as none, and a blank transcript counts as no speech. Text on
  // either side is enough to succeed, so the error comes only in the rows where both are missing.
  const std::vector<Row> rows = {
      {"empty recording, no read-ahead", 0, "x", std::nullopt, true, ""},
      {"empty recording, blank read-ahead", 0, "x", "  ", true, ""},
      {"empty recording, read-ahead shaped alone", 0, "x", "just this", false, "Just this"},
      {"empty transcript, no read-ahead", 1600, "  ", std::nullopt, true, ""},
      {"empty transcript after read-ahead", 1600, "", "kept words", false, "Kept words"},
  };
  for (const auto& row : rows) {
    // A fresh engine per row keeps the call list empty at the start, which the zero-sample check
    // below relies on.
    engine = std::make_shared<ScriptedEngine>("local.parakeet");
    engine->answer(row.transcript, std::nullopt);
    auto r = named(row.samples);
    r.readahead_text = row.readahead;
    r.readahead_language = "en";
    auto out = transcribe_and_shape(std::move(r), settings);
    if (row.no_speech) {
      ASSERT_FALSE(out) << row.name;
      EXPECT_EQ(out.error().kind, DictationError::Kind::NoSpeech) << row.name;
      EXPECT_EQ(out.error().message(), "no speech was detected");
      continue;
    }
    ASSERT_TRUE(out) << row.name;
    EXPECT_EQ(out->text, row.text) << row.name;
    EXPECT_EQ(out->provider, "local.parakeet") << row.name;
    // The engine reports no language in these rows, so "en" is the read-ahead's.
    EXPECT_EQ(out->language, "en") << row.name;
    // Without samples the engine is not asked, so its scripted "x" must not show up in the text.
    // The provider is still the name of the engine in the request, and neither the recording nor
    // the speech step is timed.
    if (row.samples == 0) {
      EXPECT_TRUE(engine->calls.empty()) << row.name;
      EXPECT_FALSE(out->substeps.contains(StageKey::Recording)) << row.name;
      EXPECT_FALSE(out->substeps.contains(StageKey::Stt)) << row.name;
    }
  }
}

TEST_F(TranscribeAndShape, Failures) {
  auto zero = transcribe_and_shape(named(100, 0), settings);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, DictationError::Kind::Resample);

  engine->fail(stt::SttError::provider("decoder crashed"));
  auto failed = transcribe_and_shape(named(), settings);
  ASSERT_FALSE(failed);
  // The expected text is built from the same error, so this checks the added prefix and not the
  // wording of the speech error.
  EXPECT_EQ(failed.error().message(), "transcription: " + stt::SttError::provider("decoder crashed").message());
}

TEST_F(TranscribeAndShape, SilentRecordingWithVoiceFilterShapesOnlyTheReadAhead) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  // GTEST_SKIP returns from the test body, so nothing below runs in such a build.
  GTEST_SKIP() << "built without the local inference stack";
#endif
  settings.audio.vad_enabled = true;
  auto r = automatic(16000);
  std::fill(r.samples.begin(), r.samples.end(), 0.0f);
  r.readahead_text = "said before the pause";
  r.readahead_language = "en";
  auto out = transcribe_and_shape(std::move(r), settings);
  ASSERT_TRUE(out) << out.error().message();
  // The filter leaves nothing to transcribe, so the router is not called and "local.auto" cannot
  // have come from its outcome.
  EXPECT_EQ(router->calls, 0);
  EXPECT_EQ(out->provider, "local.auto");
  EXPECT_EQ(out->text, "Said before the pause");
}

TEST_F(TranscribeAndShape, LanguageRuns) {
  struct Row {
    const char* name;
    std::vector<session::LanguageRun> runs;
    bool smart;
    std::string want;
  };
  // Runs of one language are shaped as one text, so only the first word gets a capital. Runs of
  // different languages are shaped apart, which is why "this is fine" becomes "This is fine" after
  // the German sentence. With smart formatting off the texts are joined by a space and otherwise
  // left alone.
  const std::vector<Row> rows = {
      {"runs in one tag are one text", {{"en", "well hello", 0, 1, 0}, {"en", "there friend", 1, 2, 0}}, true,
       "Well hello there friend"},
      {"en and en-US count as one language", {{"en", "hello there", 0, 1, 0}, {"en-US", "my friend", 1, 2, 0}}, true,
       "Hello there my friend"},
      {"de and en are stitched", {{"de", "das ist gut.", 0, 1, 0}, {"en", "this is fine", 1, 2, 0}}, true,
       "Das ist gut. This is fine"},
      {"smart formatting off only joins", {{"de", "das ist gut", 0, 1, 0}, {"en", "this is fine", 1, 2, 0}}, false,
       "das ist gut this is fine"},
  };
  for (const auto& row : rows) {
    // Settings outlive a row, so each row sets the switch itself.
    settings.general.smart_formatting = row.smart;
    router->runs(row.runs);
    auto out = transcribe_and_shape(automatic(), settings);
    ASSERT_TRUE(out) << row.name;
    EXPECT_EQ(out->text, row.want) << row.name;
    EXPECT_EQ(out->provider, "local.qwen") << row.name;
    ASSERT_TRUE(out->routing) << row.name;
  }
}

TEST_F(TranscribeAndShape, DictionaryChangesAreSummedOverRuns) {
  settings.dictionary.replacements = {{"vorbelix", "Vorbellix"}};
  router->runs({{"de", "vorbelix ist da", 0, 1, 0}, {"en", "and vorbelix works", 1, 2, 0}});
  auto r = automatic();
  r.readahead_text = "vorbelix first";
  r.readahead_language = "en";
  auto out = transcribe_and_shape(std::move(r), settings);
  ASSERT_TRUE(out);
  // One change in the read-ahead text and one in each of the two runs.
  EXPECT_EQ(out->dictionary_changes, 3u);
  EXPECT_EQ(out->text.find("vorbelix"), std::string::npos) << out->text;
}

TEST(PipelineLanguage, EventReachesEveryWebView) {
  // Declared before the shell, so it is destroyed after it.
  vorbellix::testing::TempHome home;
  auto shell = vorbellix::testing::headless_shell();
  ASSERT_TRUE(emit_pipeline_language(*shell, "pt-BR", true));
  // This is a copy, so its size still serves as the baseline once the rejected event has been
  // tried.
  const auto events = shell->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "pipeline://language");
  EXPECT_EQ(events.back().payload, (core::json::Json{{"language", "pt-BR"}, {"low_confidence", true}}));

  // A language that is not UTF-8 cannot be written as JSON: nothing is sent.
  EXPECT_FALSE(emit_pipeline_language(*shell, "\xff\xfe", false));
  EXPECT_EQ(shell->events().size(), events.size());
}

}  // namespace
}  // namespace vorbellix::pipeline::shape
