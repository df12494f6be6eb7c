/*
 * Runs the Silero voice detector on its real model and checks its scores, its handling of window
 * sizes and its refusal of a different graph. A SileroModel is loaded once per test and SileroVad
 * objects are built on it, each following a single stream, since a score depends on what came
 * before. Audio goes in through feed, which accepts half windows of 256 samples and scores once
 * 512 have gathered, or through window, which takes exactly 512.
 */
#include "stt/internal/local/silero_vad.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/generated.hpp"
#include "stt/internal/local/onnx_session.hpp"

namespace vorbellix::stt::local::silero_vad {
namespace {

namespace fx = tests::fixtures;
namespace fs = std::filesystem;

fs::path silero_path() { return fx::deps_data() / "vad-web" / "dist" / "silero_vad_v5.onnx"; }

// Skipping in SetUp keeps the test bodies from running at all, so none of them has to check for
// the inference stack itself.
class SileroVadTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    GTEST_SKIP() << "built without the local inference stack";
#endif
  }
};

// Highest probability over a stream fed in 256-sample frames, the detector's frame size.
float peak(SileroVad& vad, const std::vector<float>& samples) {
  float best = 0.0f;
  // A tail of fewer than 256 samples is left out, so every frame passed on is full.
  for (std::size_t at = 0; at + 256 <= samples.size(); at += 256) {
    auto p = vad.feed(std::span<const float>(samples).subspan(at, 256));
    EXPECT_TRUE(p) << p.error().text;
    // EXPECT_TRUE has already marked the test as failed, so -1 only ends the loop. It would pass
    // the silence limit below if it were the sole sign of an error.
    if (!p) return -1.0f;
    EXPECT_GE(*p, 0.0f);
    EXPECT_LE(*p, 1.0f);
    best = std::max(best, *p);
  }
  return best;
}

TEST_F(SileroVadTest, SpeechScoresHigherThanSilence) {
  auto model = SileroModel::load(silero_path());
  ASSERT_TRUE(model) << model.error().text;
  auto speech_path = fx::speech_f32("vad-speech", "Hello there, this is a short test of the voice detector.");
  ASSERT_TRUE(speech_path) << speech_path.error().text;
  const std::vector<float> speech = fx::read_f32(*speech_path);
  // The clip must exceed one second at 16 kHz; on a much shorter one the peak would say little.
  ASSERT_GT(speech.size(), 16000u);
  const std::vector<float> silence(speech.size(), 0.0f);

  // One detector per stream: with a shared one, state left by the speech would flow into the
  // scores for silence.
  SileroVad on_speech(*model);
  SileroVad on_silence(*model);
  const float speech_peak = peak(on_speech, speech);
  const float silence_peak = peak(on_silence, silence);
  EXPECT_GT(speech_peak, 0.5f);
  EXPECT_LT(silence_peak, 0.1f);
}

// Every window's probability is what a plain run on freshly built tensors gives, the state and the 64
// samples of context carried by hand.
TEST_F(SileroVadTest, WindowsAgreeWithPlainRuns) {
  auto model = SileroModel::load(silero_path());
  ASSERT_TRUE(model) << model.error().text;
  auto speech_path = fx::speech_f32("vad-speech", "Hello there, this is a short test of the voice detector.");
  ASSERT_TRUE(speech_path) << speech_path.error().text;
  const std::vector<float> speech = fx::read_f32(*speech_path);
  ASSERT_GT(speech.size(), 16000u);

  SileroVad vad(*model);
  std::vector<float> state(kStateSize, 0.0f);
  std::vector<float> input(kContextSamples + kWindowSamples, 0.0f);
  const std::vector<std::string> outputs = {"output", "stateN"};
  float lowest = 1.0f;
  float highest = 0.0f;
  for (std::size_t at = 0; at + kWindowSamples <= speech.size(); at += kWindowSamples) {
    SCOPED_TRACE(at);
    // The last 64 samples of the previous input move to the front before the new window overwrites
    // them, so this has to come before the next copy. Of 576 samples, 512 to 575 go to 0 to 63,
    // and the new window fills 64 to 575. In the first round the context is all zeros.
    std::copy(input.end() - kContextSamples, input.end(), input.begin());
    std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(at), kWindowSamples, input.begin() + kContextSamples);
    using onnx_session::Tensor;
    const std::vector<onnx_session::NamedTensor> inputs = {
        {"input", Tensor::of_floats({1, static_cast<std::int64_t>(input.size())}, input)},
        {"state", Tensor::of_floats({2, 1, 128}, state)},
        {"sr", Tensor::of_int64s({}, {16000})}};
    auto plain = (*model)->session().run(inputs, outputs);
    ASSERT_TRUE(plain) << plain.error().text;
    // Results come in the order of the requested names, so index 1 is stateN. It replaces the
    // state for the next round; without this every window would be scored as if it were the first.
    state.assign((*plain)[1].floats().begin(), (*plain)[1].floats().end());
    const float expected = std::clamp((*plain)[0].floats()[0], 0.0f, 1.0f);
    auto p = vad.feed(std::span<const float>(speech).subspan(at, kWindowSamples));
    ASSERT_TRUE(p) << p.error().text;
    // Exact equality, with no tolerance: however the detector prepares its tensors, the result
    // must not differ by even one bit. The trace gives the sample position of the first window
    // that differs.
    ASSERT_EQ(*p, expected);
    lowest = std::min(lowest, *p);
    highest = std::max(highest, *p);
  }
  // Makes sure the clip had both quiet and spoken windows, since agreement on nearly constant
  // scores would prove little.
  EXPECT_LT(lowest, 0.1f);
  EXPECT_GT(highest, 0.5f);
}

TEST_F(SileroVadTest, JudgesOnlyWholeWindows) {
  auto model = SileroModel::load(silero_path());
  ASSERT_TRUE(model) << model.error().text;
  SileroVad vad(*model);
  const std::vector<float> frame(256, 0.0f);
  auto first = vad.feed(frame);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0.0f) << "half a window is not judged yet";

  struct Row {
    const char* name;
    std::size_t size;
  };
  // feed answers half a window with 0, but window treats any size other than 512 as an error, from
  // nothing at all to a single sample too many.
  for (const Row& row : {Row{"empty", 0}, Row{"one frame", 256}, Row{"too long", 513}}) {
    SCOPED_TRACE(row.name);
    const std::vector<float> samples(row.size, 0.0f);
    auto p = vad.window(samples);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, "the voice detector takes windows of 512 samples, not " + std::to_string(row.size));
  }
}

// The names of the graph's inputs are checked while loading, so a wrong model is reported with its
// path there and not at the first window.
TEST_F(SileroVadTest, RefusesAGraphWithOtherNames) {
  auto dir = fx::onnx_models();
  ASSERT_TRUE(dir) << dir.error().text;
  const fs::path other = *dir / "wespeaker_en_voxceleb_resnet34.onnx";
  auto model = SileroModel::load(other);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().text, "load " + other.string() + ": the graph has no input \"input\"");
}

}  // namespace
}  // namespace vorbellix::stt::local::silero_vad
