/*
 * Sends one line through the whole retrying path with a real Whisper model in place of a scripted
 * engine. It checks the language, the engine number and the statistics but not the wording.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/timer.hpp"
#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"
#include "fixtures/models.hpp"
#include "meeting/live/transcribe.hpp"
#include "stt/local/whisper.hpp"

namespace vorbellix::meeting::testing {
namespace {

using namespace live;

TEST(MeetingTranscriptionOnALocalEngine, FixedWhisperLine) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  // Skipping returns from the test at once, so the code below still has to compile but does not
  // run.
  GTEST_SKIP() << "built without the local inference stack";
#endif
  vorbellix::testing::TempHome home;
  auto model = tests::fixtures::short_whisper_model();
  ASSERT_TRUE(model) << model.error().text;
  auto engine = stt::local::whisper::new_engine(*model);
  engine->set_threads(1);

  live::AudioStretch stretch;
  stretch.samples = tests::fixtures::speech_samples("meeting-line", "We will ship the release on Friday morning.");
  ASSERT_GT(stretch.samples.size(), 16000u);
  stretch.start_ms = 60'000;
  // 16 samples make one millisecond: 32000 samples would last 2000 ms and end the stretch at
  // 62000.
  stretch.end_ms = 60'000 + static_cast<std::int64_t>(stretch.samples.size() / 16);

  auto timer = std::make_shared<core::ManualTimer>();
  live::LanguageStats stats;
  std::optional<live::LineOutcome> outcome;
  live::transcribe_with_retry(std::make_shared<const MeetingSpeech>(Fixed{engine}), stretch, stats, {"Kubernetes"}, "en",
                        [&](live::LineOutcome o) { outcome = std::move(o); }, live::TranscribeServices{timer, {}});
  // The manual timer is never advanced, so the outcome can only have been set inside the call
  // above.
  ASSERT_TRUE(outcome) << "a successful decode finishes without the timer";
  ASSERT_TRUE(*outcome) << outcome->error();
  EXPECT_EQ(stats.last_language, "en") << "the engine decoded in the imposed language and reported it";
  // A dropped line is also a valid outcome, so the text is checked only when a line was kept.
  if (**outcome) {
    EXPECT_EQ((**outcome)->engine, stt::kNoEngineChoice);
    EXPECT_EQ((**outcome)->language, "en");
    EXPECT_FALSE((**outcome)->text.empty());
  }
  EXPECT_EQ(timer->pending(), 0u);
}

}  // namespace
}  // namespace vorbellix::meeting::testing
