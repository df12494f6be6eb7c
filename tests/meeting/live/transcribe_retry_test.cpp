/*
 * Checks which errors are worth another attempt, how long the pause before it is, and that the
 * completion runs exactly once. A scripted engine and a manual timer share one clock, so the time
 * of each call can be compared to the millisecond without real waiting. The table covers each
 * error kind from start to end; the second test looks at the state in the middle of a pause.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/timer.hpp"
#include "meeting/live/transcribe_fakes.hpp"
#include "stt/retry.hpp"

namespace vorbellix::meeting::testing {
namespace {

using std::chrono::milliseconds;
using stt::SttError;

// The duration follows from 16000 samples per second, rounded down: 3200 samples give 200 ms, 160
// give 10 ms.
stt::AudioClip retry_clip(std::size_t n) {
  stt::AudioClip clip;
  clip.samples.assign(n, 0.1f);
  clip.duration_ms = static_cast<std::uint32_t>(n * 1000 / 16000);
  return clip;
}

TEST(TranscribeRetrying, AttemptsAndPausesPerErrorKind) {
  struct Row {
    std::string name;
    // Handed out in order, one per engine call.
    std::vector<std::expected<stt::Transcript, SttError>> answers;
    // Times count from the start of the transcription and are not gaps between calls: pauses of
    // 250 and 1000 ms give 0, 250, 1250.
    std::vector<std::int64_t> call_at_ms;
    std::optional<std::string> error;  // none: the transcript "ok"
  };
  const auto net = [](std::string m) { return failed(SttError::network(std::move(m))); };
  const auto rate = [](std::uint64_t ms) { return failed(SttError::rate_limited("Groq", ms)); };
  // The pause after a network error depends on the attempt that failed, not on how many network
  // errors there were: after a rate limit of 10 ms, a network error on the second attempt waits
  // 1000 ms, hence 1010. Rate limits bring their own pause, up to a cap of 5000 ms. Rows that
  // expect one call still hold a good second answer, so a retry that should not happen would turn
  // the error into a success.
  const std::vector<Row> rows = {
      {"network three times: 250 ms, then 1 s, then the third error at once",
       {net("one"), net("two"), net("three")}, {0, 250, 1250}, "network error: three"},
      {"network once, then the text", {net("one"), heard("ok")}, {0, 250}, std::nullopt},
      {"rate limit of 1500 ms, then the text", {rate(1500), heard("ok")}, {0, 1500}, std::nullopt},
      {"rate limit at the cap still waits", {rate(stt::kMaxRateLimitPauseMs), heard("ok")}, {0, 5000}, std::nullopt},
      {"rate limit just above the cap ends the attempts", {rate(stt::kMaxRateLimitPauseMs + 1), heard("ok")}, {0},
       "rate limited by Groq, retry after 5001ms"},
      {"an hour's rate limit ends the attempts", {rate(3'600'000), heard("ok")}, {0},
       "rate limited by Groq, retry after 3600000ms"},
      {"rate limit of 0 retries soon", {rate(0), heard("ok")}, {0, 0}, std::nullopt},
      {"mixed: network, rate limit, network", {net("a"), rate(700), net("c")}, {0, 250, 950}, "network error: c"},
      {"the last error wins over an earlier rate limit", {rate(10), net("b"), rate(20)}, {0, 10, 1010},
       "rate limited by Groq, retry after 20ms"},
      {"missing key: one call", {failed(SttError::missing_key("OpenAI")), heard("ok")}, {0},
       "no API key configured for OpenAI"},
      {"unauthorized: one call", {failed(SttError::unauthorized("Deepgram")), heard("ok")}, {0},
       "authentication rejected by Deepgram"},
      {"audio too long: one call", {failed(SttError::audio_too_long(700, 600)), heard("ok")}, {0},
       "audio too long: 700s exceeds provider limit 600s"},
      {"model missing: one call", {failed(SttError::model_missing("whisper-small")), heard("ok")}, {0},
       "model whisper-small is not downloaded"},
      {"provider error: one call", {failed(SttError::provider("bad request")), heard("ok")}, {0},
       "provider error: bad request"},
      {"success at once", {heard("ok")}, {0}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto timer = std::make_shared<core::ManualTimer>();
    auto engine = std::make_shared<ScriptedEngine>(timer);
    engine->answers.assign(row.answers.begin(), row.answers.end());
    // Otherwise the last answer would be given again for further calls.
    engine->repeat_last = false;
    std::optional<stt::TranscriptResult> result;
    int completions = 0;
    stt::TranscribeOptions options;
    options.vocabulary = {"Kubernetes"};
    stt::transcribe_retrying(engine, retry_clip(3200), options, timer, [&](stt::TranscriptResult r) {
      ++completions;
      result = std::move(r);
    });
    // One minute outlasts every pause these rows expect, the longest being 5000 ms.
    timer->advance(milliseconds{60'000});
    ASSERT_EQ(completions, 1);
    std::vector<std::int64_t> at;
    for (const auto& call : engine->calls) {
      at.push_back(call.at.count());
      EXPECT_EQ(call.samples, 3200u) << "every attempt gets the whole clip";
      EXPECT_EQ(call.options.vocabulary, options.vocabulary);
    }
    EXPECT_EQ(at, row.call_at_ms);
    ASSERT_TRUE(result);
    if (row.error) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message(), *row.error);
    } else {
      ASSERT_TRUE(*result) << result->error().message();
      EXPECT_EQ((*result)->text, "ok");
    }
    // This also guards the row with the hour's rate limit: a pause of that length would still be
    // pending after the minute above.
    EXPECT_EQ(timer->pending(), 0u) << "nothing is left waiting after the last attempt";
  }
}

TEST(TranscribeRetrying, PausesOnTheTimerWithoutHoldingTheCaller) {
  auto timer = std::make_shared<core::ManualTimer>();
  auto engine = std::make_shared<ScriptedEngine>(timer);
  engine->answers = {failed(SttError::network("down")), heard("back")};
  engine->repeat_last = false;
  std::optional<stt::TranscriptResult> result;
  stt::transcribe_retrying(engine, retry_clip(160), {}, timer, [&](stt::TranscriptResult r) { result = std::move(r); });
  EXPECT_FALSE(result) << "the call returns while the pause runs";
  EXPECT_EQ(engine->calls.size(), 1u);
  EXPECT_EQ(timer->pending(), 1u);
  // Stopping at 249 ms and then adding 1 ms shows that the second attempt comes at 250 ms and no
  // earlier.
  timer->advance(milliseconds{249});
  EXPECT_EQ(engine->calls.size(), 1u);
  timer->advance(milliseconds{1});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "back");
}

}  // namespace
}  // namespace vorbellix::meeting::testing
