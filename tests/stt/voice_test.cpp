#include "stt/voice.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "core/log.hpp"
#include "fixtures/generated.hpp"

namespace vorbellix::stt {
namespace {

namespace fx = tests::fixtures;
using audio::kVoiceFrame;

constexpr const char* kTarget = "vorbellix_lib::stt::voice";

// Answers scripted probabilities in order (0 once spent) and counts the frames it judged.
class ScriptedModel : public audio::VoiceModel {
 public:
  ScriptedModel(std::deque<float> script, int* calls) : script_(std::move(script)), calls_(calls) {}
  float probability(std::span<const float>) override {
    ++*calls_;
    if (script_.empty()) return 0.0f;
    const float p = script_.front();
    script_.pop_front();
    return p;
  }

 private:
  std::deque<float> script_;
  int* calls_;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// One letter per frame, V voiced or U unvoiced; every sample of frame i is i + 1, so an output frame names the
// input frame it came from and padding (0) stands apart. `tail` samples of a last, short frame follow.
std::vector<float> input_for(const std::string& script, std::size_t tail) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < script.size(); ++i) {
    samples.insert(samples.end(), i + 1 < script.size() || tail == 0 ? kVoiceFrame : tail,
                   static_cast<float>(i + 1));
  }
  return samples;
}

std::deque<float> probabilities(const std::string& script) {
  std::deque<float> p;
  for (char c : script) p.push_back(c == 'V' ? 0.9f : 0.1f);
  return p;
}

// The input frame of each output frame, or -1 for a frame that is not one input frame repeated (padded
// frames are checked apart).
std::vector<int> frames_of(const std::vector<float>& out) {
  std::vector<int> frames;
  for (std::size_t at = 0; at + kVoiceFrame <= out.size(); at += kVoiceFrame) {
    frames.push_back(static_cast<int>(out[at]) - 1);
  }
  return frames;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SpeechOnlySamples, AFactoryWithoutAModelKeepsTheRecordingWarningOnce) {
  core::log::Capture capture;
  const std::vector<float> samples = input_for("VVVVU", 10);
  for (const VoiceModelFactory& factory : {VoiceModelFactory{}, VoiceModelFactory{[] {
                                             return std::unique_ptr<audio::VoiceModel>();
                                           }}}) {
    EXPECT_EQ(speech_only_samples(samples, 0.5f, factory), samples);
  }
  const auto records = capture.of(kTarget);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::log::Level::Warn);
  EXPECT_EQ(records[0].message, "voice detection is unavailable (no voice model); keeping the whole recording");
}

TEST(SpeechOnlySamples, KeepsTheStretchesWithTheirLookBack) {
  struct Row {
    const char* name;
    std::string script;
    std::size_t tail;  // samples of a short last frame (0: the last frame is whole)
    std::vector<int> frames;
  };
  const std::string start = "VVVV";
  const std::string end = repeat('U', 29);
  const Row rows[] = {
      {"no samples", "", 0, {}},
      {"silence gives nothing", repeat('U', 10), 0, {}},
      {"three voiced, one unvoiced, three voiced give nothing", "VVVUVVV", 0, {}},
      {"the look-back goes back in front of the start", "UU" + start + "U", 0, range(0, 7)},
      {"only the latest 29 frames before a start come back", repeat('U', 40) + start, 0, range(14, 44)},
      {"the hang-over stays, the silence after it goes", start + end + repeat('U', 10), 0, range(0, 33)},
      {"a second stretch brings its own look-back", start + end + repeat('U', 35) + start, 0,
       join(range(0, 33), range(42, 72))},
      {"a short last frame inside speech comes padded", start + "V", 100, range(0, 5)},
      {"a short last frame outside speech is dropped", "UUUU", 100, {}},
      {"a short last frame can start speech", "VVVV", 1, range(0, 4)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> samples = input_for(row.script, row.tail);
    int calls = 0;
    const auto out = speech_only_samples(samples, 0.5f, [&] {
      return std::make_unique<ScriptedModel>(probabilities(row.script), &calls);
    });
    EXPECT_EQ(calls, static_cast<int>(row.script.size())) << "every frame, the padded one too, is judged once";
    ASSERT_EQ(out.size() % kVoiceFrame, 0u);
    EXPECT_EQ(frames_of(out), row.frames);
    for (std::size_t f = 0; f < out.size() / kVoiceFrame; ++f) {
      const bool padded = row.tail != 0 && row.frames[f] + 1 == static_cast<int>(row.script.size());
      const float value = static_cast<float>(row.frames[f] + 1);
      for (std::size_t s = 0; s < kVoiceFrame; ++s) {
        const float want = padded && s >= row.tail ? 0.0f : value;
        ASSERT_EQ(out[f * kVoiceFrame + s], want) << "output frame " << f << " sample " << s;
      }
    }
  }
}

class SpeechOnlySamplesSilero : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    GTEST_SKIP() << "built without the local inference stack";
#endif
  }
  VoiceModelSlot voice;
};

TEST_F(SpeechOnlySamplesSilero, CutsTheSilenceAroundSpeech) {
  core::log::Capture capture;
  auto speech_path = fx::speech_f32("voice-filter-speech", "Please keep only the words of this short sentence.");
  ASSERT_TRUE(speech_path) << speech_path.error().text;
  const std::vector<float> speech = fx::read_f32(*speech_path);
  ASSERT_GT(speech.size(), 16000u);

  const std::size_t second = 16000;
  std::vector<float> recording(2 * second, 0.0f);
  recording.insert(recording.end(), speech.begin(), speech.end());
  recording.insert(recording.end(), 2 * second, 0.0f);

  const auto out = speech_only_samples(recording, 0.5f, voice);
  EXPECT_TRUE(capture.of(kTarget).empty()) << capture.of(kTarget).front().message;
  EXPECT_EQ(out.size() % kVoiceFrame, 0u);
  EXPECT_GT(out.size(), speech.size() / 2);
  // Of the 4 s of silence only the 464 ms look-back before the speech, the 464 ms hang-over after it and
  // Silero's own lag survive.
  EXPECT_LT(out.size(), speech.size() + second + second / 4);
  // The slot keeps the loaded model for the next cut.
  ASSERT_TRUE(voice.result.has_value());
  EXPECT_TRUE(voice.result->has_value());
  EXPECT_FALSE(voice.file_missing);
}

TEST_F(SpeechOnlySamplesSilero, SilenceGivesNothing) {
  core::log::Capture capture;
  const std::vector<float> silence(3 * 16000 + 100, 0.0f);
  EXPECT_TRUE(speech_only_samples(silence, 0.5f, voice).empty());
  EXPECT_TRUE(capture.of(kTarget).empty());
}

}  // namespace
}  // namespace vorbellix::stt
