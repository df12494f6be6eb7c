/*
 * Feeds split_voice_turns made-up audio and a fake voice model, and checks how many turns come
 * out, where they are cut and how often the model ran. Scripted embeddings fix the model's answer
 * run by run, so a test can steer the comparison exactly; the histogram model answers from the
 * sound itself. Audio counts 16 samples to the millisecond, which ties the sample positions here
 * to the expected times.
 */
#include "meeting/lines/voice_turns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "meeting/lines/voice_fakes.hpp"

namespace vorbellix::meeting::lines {
namespace {

using meeting::testing::FakeVoiceSession;

// Loud everywhere except one silent 20 ms frame starting at each of `quiet_frames`.
std::vector<float> loud_with_gaps(std::size_t n, std::vector<std::size_t> quiet_frames) {
  std::vector<float> x(n, 0.5f);
  for (const std::size_t s : quiet_frames) {
    for (std::size_t i = s; i < s + 320 && i < n; ++i) x[i] = 0.0f;
  }
  return x;
}

// A voice of one pitch in 300 ms syllables with 100 ms of silence between them.
void add_syllables(std::vector<float>& x, std::size_t from, std::size_t to, double hz) {
  for (std::size_t i = from; i < to; ++i) {
    const bool voiced = (i - from) % 6400 < 4800;
    x[i] = voiced ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)) : 0.0f;
  }
}

const std::vector<float> kVoiceA{1, 0, 0};
const std::vector<float> kVoiceB{0, 1, 0};

TEST(SplitVoiceTurns, ShortStretchesAndNoModelGiveOneTurnWithoutEmbeddings) {
  auto log = std::make_shared<FakeVoiceSession::Log>();
  auto handle = meeting::testing::fake_voice_handle(log, meeting::testing::scripted_embeddings({kVoiceA}));
  // One sample below the smallest stretch that is examined, 64000, so its length alone keeps the
  // model from running. Its end is 1000 + 63999 / 16 = 4999.
  const std::vector<float> short_stretch(63999, 0.1f);
  auto turns = split_voice_turns(&handle, short_stretch, 1000, 4999);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].start_ms, 1000);
  EXPECT_EQ(turns[0].end_ms, 4999);
  EXPECT_EQ(turns[0].samples.size(), 63999u);
  EXPECT_TRUE(log->runs.empty());
  // Long enough to be examined (200000 / 16 = 12500 ms), so here it is the null handle that leaves
  // it whole.
  const std::vector<float> long_stretch(200000, 0.1f);
  turns = split_voice_turns(nullptr, long_stretch, 0, 12500);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].end_ms, 12500);
}

// n = 64000: windows at 0 to 40000, curve points at 24000, 32000 and 40000; only 32000 can be a change.
TEST(SplitVoiceTurns, TheSmallestExaminedStretchCanBeCutOnlyInItsMiddle) {
  struct Row {
    const char* what;
    std::vector<std::size_t> quiet;
    std::vector<float> second_segment;
    std::size_t turns;
    std::size_t runs;
  };
  const std::vector<float> b_somewhat_alike{3, 4, 0};  // cosine with {5, 0, 0}: exactly 0.6
  // Of unit length, so its cosine with {5, 0, 0} is its first component, 0.59: just under the 0.6
  // at which two halves are joined again.
  const std::vector<float> b_less_alike{0.59f, std::sqrt(1 - 0.59f * 0.59f), 0};
  const Row rows[] = {
      {"quiet at the middle, different voices", {31840}, kVoiceB, 2, 8},
      {"no quiet moment near the dip", {}, kVoiceB, 1, 7},
      {"quiet 1.9 s in only", {30400 - 160}, kVoiceB, 1, 7},
      {"joined at a cosine of exactly 0.6", {31840}, b_somewhat_alike, 1, 9},
      {"kept apart at 0.59", {31840}, b_less_alike, 2, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto log = std::make_shared<FakeVoiceSession::Log>();
    const std::vector<float> a = {5, 0, 0};
    // The first six answers go to the six windows, the seventh and eighth to the two halves, the
    // ninth to the turn they are joined into. Hence the run counts: 6 + 1 uncut, 6 + 2 cut, 6 + 2
    // + 1 cut and joined again.
    auto handle = meeting::testing::fake_voice_handle(
        log, meeting::testing::scripted_embeddings({a, a, a, kVoiceB, kVoiceB, kVoiceB, a, row.second_segment, a}));
    const auto samples = loud_with_gaps(64000, row.quiet);
    auto turns = split_voice_turns(&handle, samples, 10'000, 14'000);
    ASSERT_EQ(turns.size(), row.turns);
    EXPECT_EQ(log->runs.size(), row.runs);
    EXPECT_EQ(turns.front().start_ms, 10'000);
    EXPECT_EQ(turns.back().end_ms, 14'000);
    if (row.turns == 2) {
      EXPECT_EQ(turns[0].end_ms, 12'000);
      EXPECT_EQ(turns[1].start_ms, 12'000);
      EXPECT_EQ(turns[0].samples.size(), 32000u);
    }
  }
}

TEST(SplitVoiceTurns, TwoPitchesAreCutWhereTheVoiceChanges) {
  std::vector<float> x(128000, 0.0f);
  // Ten periods of 400 ms fill the 64000 samples, so this voice ends in silence from 3900 to 4000
  // ms, which leaves a quiet place to cut right at the change.
  add_syllables(x, 0, 64000, 180.0);
  add_syllables(x, 64000, 128000, 2200.0);
  auto log = std::make_shared<FakeVoiceSession::Log>();
  auto handle = meeting::testing::fake_voice_handle(log, meeting::testing::loudest_bin_histogram);
  auto turns = split_voice_turns(&handle, x, 0, 8000);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].start_ms, 0);
  EXPECT_GE(turns[0].end_ms, 3600);
  EXPECT_LE(turns[0].end_ms, 4400);
  EXPECT_EQ(turns[1].start_ms, turns[0].end_ms);
  EXPECT_EQ(turns[1].end_ms, 8000);

  // One voice throughout stays one turn.
  std::vector<float> same(128000, 0.0f);
  add_syllables(same, 0, 128000, 180.0);
  turns = split_voice_turns(&handle, same, 0, 8000);
  EXPECT_EQ(turns.size(), 1u);
}

TEST(SplitVoiceTurns, TurnTimesAreTruncatedAndTheEndComesFromTheSamples) {
  auto log = std::make_shared<FakeVoiceSession::Log>();
  auto handle = meeting::testing::fake_voice_handle(log, meeting::testing::scripted_embeddings({kVoiceA}));
  const std::vector<float> samples(64015, 0.2f);
  auto turns = split_voice_turns(&handle, samples, 500, 9999);
  ASSERT_EQ(turns.size(), 1u);
  // 64015 / 16 truncates to 4000, so the turn ends at 4500.
  EXPECT_EQ(turns[0].end_ms, 500 + 64015 / 16) << "not the stretch's given end";
  EXPECT_FLOAT_EQ(embedding_cosine(std::vector<float>{1, 0}, std::vector<float>{0, 0}), 0.0f);
  // With unequal lengths the product covers the shared part, 1*2 + 1*2 = 4, while each norm covers
  // its whole vector: 51 and 8 under the roots.
  EXPECT_FLOAT_EQ(embedding_cosine(std::vector<float>{1, 1, 7}, std::vector<float>{2, 2}), 1.0f * 4 / (std::sqrt(51.0f) * std::sqrt(8.0f)));
}

}  // namespace
}  // namespace vorbellix::meeting::lines
