/*
 * Checks the speech features computed from 16 kHz samples: how many frames a clip gives, how close
 * the values are to a stored reference, and what remains once the mean is removed. Values lie
 * frame after frame, kFeatureBins to a frame, so bin b of frame t is at t * kFeatureBins + b. The
 * last test watches when the FFT library enters the process and therefore needs a process in which
 * no features have been computed yet.
 */
#include "stt/local/voice_features.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

#include "fixtures/generated.hpp"

namespace vorbellix::stt::local::fbank {
namespace {

// The clip tests/fixtures/make_fbank_reference.py computed its reference from: two tones and a sawtooth.
std::vector<float> fbank_reference_clip() {
  // 1840 samples give 1 + (1840 - 400) / 160 = 10 frames. Length and formula must stay in step
  // with the script, or the stored reference no longer applies.
  std::vector<float> x(1840);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i);
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 440.0 * t / 16000.0) +
                     0.2 * std::sin(2 * std::numbers::pi * 1234.5 * t / 16000.0) +
                     0.05 * (std::fmod(t * 7919.0, 101.0) / 101.0 - 0.5);
    x[i] = static_cast<float>(v);
  }
  return x;
}

std::vector<float> fbank_noise(std::size_t n, unsigned seed) {
  std::vector<float> x(n);
  unsigned state = seed;
  for (auto& v : x) {
    // Relies on unsigned arithmetic wrapping around, so one seed gives the same samples on every
    // run. The upper 24 bits fit a float exactly and are scaled to the range from -0.5 up to, but
    // not including, 0.5.
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return x;
}

TEST(VoiceFeatures, FrameCountsFollowTheSnippedEdges) {
  struct Row {
    std::size_t samples;
    std::size_t frames;
  };
  // A frame covers 400 samples and the next starts 160 later; only whole frames count. So 559
  // samples give 1 frame, 560 give 2, and 16000 give 1 + 15600 / 160 = 98, rounded down. Below 400
  // samples the result is an error, not an empty list.
  for (const Row row : {Row{0, 0}, Row{399, 0}, Row{400, 1}, Row{559, 1}, Row{560, 2}, Row{16000, 98}}) {
    EXPECT_EQ(feature_frame_count(row.samples), row.frames) << row.samples;
    auto f = voice_features(std::vector<float>(row.samples, 0.25f));
    if (row.frames == 0) {
      EXPECT_FALSE(f) << row.samples;
    } else {
      ASSERT_TRUE(f) << row.samples << ": " << f.error().text;
      EXPECT_EQ(f->frames, row.frames);
      EXPECT_EQ(f->values.size(), row.frames * kFeatureBins);
    }
  }
  EXPECT_EQ(voice_features({}).error().text, "no samples to compute voice features from");
}

TEST(VoiceFeatures, AgreesWithTheNumpyReference) {
  std::ifstream in(tests::fixtures::source_dir() / "tests" / "fixtures" / "voice" / "fbank_reference.txt");
  ASSERT_TRUE(in) << "the reference fixture is missing";
  std::size_t frames = 0;
  std::size_t bins = 0;
  in >> frames >> bins;
  ASSERT_EQ(bins, kFeatureBins);
  std::vector<double> expected(frames * bins);
  for (auto& v : expected) in >> v;
  // A failed read leaves the stream in a failed state, so this one check after the loop catches a
  // reference with too few or unreadable numbers.
  ASSERT_TRUE(in);

  auto got = log_mel_filter_bank(fbank_reference_clip());
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->frames, frames);
  double worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got->values[i]) - expected[i]));
  }
  // The limit holds for the worst single value, so one bad bin cannot hide in an average.
  EXPECT_LT(worst, 1e-4);
}

TEST(VoiceFeatures, EveryBinHasZeroMeanAndTheResultIsDeterministic) {
  // 16123 samples give 99 frames and leave 43 over, so the clip does not end on a frame boundary.
  const auto clip = fbank_noise(16000 + 123, 7);
  auto a = voice_features(clip);
  auto b = voice_features(clip);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->values, b->values);
  for (std::size_t bin = 0; bin < kFeatureBins; ++bin) {
    double sum = 0;
    for (std::size_t t = 0; t < a->frames; ++t) sum += a->values[t * kFeatureBins + bin];
    EXPECT_NEAR(sum / static_cast<double>(a->frames), 0.0, 1e-4) << "bin " << bin;
  }
  // Silence floors every energy at the same value: all features are zero after the mean is taken away.
  auto quiet = voice_features(std::vector<float>(4000, 0.0f));
  ASSERT_TRUE(quiet);
  for (const float v : quiet->values) EXPECT_EQ(v, 0.0f);
}

// FFTW is opened by the first features, not at start (each case runs in a fresh process).
TEST(VoiceFeatures, TheFirstFeaturesOpenTheFftLibrary) {
  const auto fftw_loaded = [] {
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does
    // not load it. The handle still counts as a reference, which dlclose gives back.
    void* handle = ::dlopen(kFftwSoname, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
  };
  ASSERT_FALSE(fftw_loaded()) << "the test program loads FFTW at start";
  // Input too short for one frame must be turned down before the library is opened, which the next
  // line confirms.
  EXPECT_FALSE(log_mel_filter_bank(std::vector<float>(100, 0.0f))) << "too few samples";
  EXPECT_FALSE(fftw_loaded());
  auto features = voice_features(fbank_reference_clip());
  ASSERT_TRUE(features) << features.error().message();
  EXPECT_TRUE(fftw_loaded());
}

}  // namespace
}  // namespace vorbellix::stt::local::fbank
