/*
 * Checks the conversion of mono float samples to 16 kHz: how many samples come out, which input is
 * copied or refused, and whether the sound keeps its place in time. The timing tests resample a
 * generated sine and compare it with the same sine generated directly at 16 kHz, so a delay left
 * in by the filter shows as a difference.
 */
#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vorbellix::audio {
namespace {

// Sample i is the value at time i / rate with the phase starting at 0, so sines made at different
// rates describe the same sound and can be compared.
std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

TEST(Resample, OutputLengths) {
  struct Row {
    const char* name;
    std::uint32_t rate;
    std::size_t in;
    std::size_t out;
  };
  // The length is in * 16000 / rate, rounded up: 1024 at 48 kHz is 341.3 and gives 342, and 10000
  // at 44.1 kHz is 3628.1 and gives 3629.
  const Row rows[] = {
      {"48 kHz tenth of a second", 48000, 4800, 1600},
      {"44.1 kHz hundredth", 44100, 441, 160},
      {"one sample", 48000, 1, 1},
      {"one chunk exactly", 48000, 1024, 342},
      {"just over a chunk", 48000, 1025, 342},
      {"several chunks and a tail", 44100, 10000, 3629},
      {"upsampling 8 kHz", 8000, 1000, 2000},
      {"odd rate", 22050, 3, 3},
  };
  for (const auto& row : rows) {
    auto out = resample_to_16k(std::vector<float>(row.in, 0.1f), row.rate);
    ASSERT_TRUE(out) << row.name;
    EXPECT_EQ(out->size(), row.out) << row.name;
  }
}

TEST(Resample, CopiesAndRefusals) {
  const std::vector<float> samples{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(resample_to_16k(samples, 16000).value(), samples);
  EXPECT_TRUE(resample_to_16k({}, 44100).value().empty());
  // The rate is checked even when there are no samples, unlike the empty input at 44100 Hz above,
  // which succeeds.
  auto zero = resample_to_16k({}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid sample rate: 0 Hz");
  EXPECT_EQ((ResampleError{ResampleError::Kind::Construction, 0, "x"}.message()), "resampler construction failed: x");
  EXPECT_EQ((ResampleError{ResampleError::Kind::Processing, 0, "y"}.message()), "resampling failed: y");
}

// The output must line up with the input in time: a 440 Hz sine resampled from each rate matches the
// same sine drawn at 16 kHz, sample for sample, away from the edges where the filter sees silence.
TEST(Resample, KeepsThePhaseOfASine) {
  for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    const std::size_t n = rate / 2;
    auto out = resample_to_16k(sine(440, rate, n), rate);
    ASSERT_TRUE(out) << rate;
    const auto reference = sine(440, 16000, out->size());
    double worst = 0;
    // Leaves out 200 samples, 12.5 ms, at either end. Writing i + 200 avoids an unsigned
    // subtraction that would wrap on a short output. A shift of a single sample would give a
    // difference of about 0.086, far over the limit.
    for (std::size_t i = 200; i + 200 < out->size(); ++i) worst = std::max(worst, std::abs(double((*out)[i]) - reference[i]));
    EXPECT_LT(worst, 2e-3) << rate;
  }
}

TEST(Resample, ShortBufferIsStillAlignedAndComplete) {
  // 600 frames at 48 kHz: a single partial chunk, then the flush.
  auto out = resample_to_16k(sine(300, 48000, 600), 48000);
  ASSERT_TRUE(out);
  // 600 * 16000 / 48000 = 200, so neither the padding of the partial chunk nor the flush may add
  // to the length.
  ASSERT_EQ(out->size(), 200u);
  const auto reference = sine(300, 16000, 200);
  for (std::size_t i = 60; i < 140; ++i) EXPECT_NEAR((*out)[i], reference[i], 5e-3) << i;
}

}  // namespace
}  // namespace vorbellix::audio
