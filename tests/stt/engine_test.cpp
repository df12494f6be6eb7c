/*
 * Compares error texts and the arithmetic around clip length and elapsed time with exact strings
 * and numbers. No engine runs, and clips carry no samples, only a rate and a duration.
 */
#include "stt/engine.hpp"

#include <gtest/gtest.h>

namespace vorbellix::stt {
namespace {

TEST(SttError, DisplayTexts) {
  struct Row {
    SttError error;
    const char* text;
  };
  const std::vector<Row> rows = {
      {SttError::missing_key("OpenAI"), "no API key configured for OpenAI"},
      {SttError::unauthorized("Groq"), "authentication rejected by Groq"},
      {SttError::rate_limited("Deepgram", 1000), "rate limited by Deepgram, retry after 1000ms"},
      {SttError::audio_too_long(601, 600), "audio too long: 601s exceeds provider limit 600s"},
      {SttError::model_missing("Whisper Base"), "model Whisper Base is not downloaded"},
      {SttError::network("connection refused"), "network error: connection refused"},
      {SttError::provider("boom"), "provider error: boom"},
      {cannot_translate("Parakeet"),
       "provider error: Parakeet cannot translate to English — Whisper can, and is the provider to switch to"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.text);
}

TEST(LocalClipChecks, LengthAndRate) {
  struct Row {
    const char* name;
    std::uint32_t duration_ms;
    std::uint32_t rate;
    std::string error;  // empty: passes both
  };
  // The limit works on whole seconds: 600'999 ms counts as 600 and passes, 601'000 ms counts as
  // 601 and fails.
  const std::vector<Row> rows = {
      {"600,999 ms passes", 600'999, 16000, ""},
      {"601,000 ms is too long", 601'000, 16000, "audio too long: 601s exceeds provider limit 600s"},
      {"a short clip passes", 1000, 16000, ""},
      {"44.1 kHz is refused", 1000, 44100, "provider error: expected 16000 Hz audio, got 44100"},
  };
  for (const auto& row : rows) {
    AudioClip clip{{}, row.rate, row.duration_ms};
    auto length = check_local_length(clip);
    auto rate = check_local_rate(clip);
    // Length is looked at first, so a clip that failed both checks would show only the length
    // error.
    std::string got = !length ? length.error().message() : !rate ? rate.error().message() : "";
    EXPECT_EQ(got, row.error) << row.name;
  }
}

TEST(AudioTooLong, NeverStatesTheLimitItself) {
  struct Row {
    std::uint32_t duration_ms, limit, seconds;
  };
  // The seconds are at least one above the limit: 819'198 ms is 819 whole seconds, and "819s
  // exceeds 819s" would make no sense, so 820 is reported. A clearly longer clip keeps its own
  // figure, 900.
  const std::vector<Row> rows = {{819'198, 819, 820}, {819'999, 819, 820}, {900'000, 819, 900}, {0, 0, 1},
                                 {5'000, 819, 820}};
  for (const auto& row : rows) {
    const auto e = audio_too_long(row.duration_ms, row.limit);
    EXPECT_EQ(e.seconds, row.seconds) << row.duration_ms;
    EXPECT_EQ(e.limit, row.limit);
  }
}

TEST(ElapsedMs, MonotonicAndWrapping) {
  using namespace std::chrono;
  // Both times are passed in, so the results do not depend on the real clock.
  const steady_clock::time_point t0{seconds(100)};
  // The 999 microseconds are cut off, not rounded up.
  EXPECT_EQ(elapsed_ms_since(t0, t0 + milliseconds(1234) + microseconds(999)), 1234u);
  // An end before the start gives zero instead of wrapping to a huge unsigned number.
  EXPECT_EQ(elapsed_ms_since(t0, t0 - seconds(1)), 0u);
  // 50 days of seconds times 1000 overflow 32 bits and wrap as unsigned arithmetic does.
  const auto secs = 50ull * 86400;
  // 4,320,000,000 ms less 4,294,967,296 leaves 25,032,704.
  EXPECT_EQ(elapsed_ms_since(t0, t0 + seconds(secs)), static_cast<std::uint32_t>(secs * 1000));
}

}  // namespace
}  // namespace vorbellix::stt
