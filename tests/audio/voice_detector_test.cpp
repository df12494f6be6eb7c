/*
 * Checks how per-frame speech probabilities become stretches of speech. A scripted model stands in
 * for the real one: a frame's probability is compared with a threshold, and feed() smooths those
 * decisions with a run of voiced frames to start and a hang-over to end. Frames outside speech
 * wait in a bounded lookback queue, so the sound just before a start can be recovered. The state
 * lives in the detector, so the tests feed whole scripts in order and then inspect it.
 */
#include "audio/voice_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>

namespace vorbellix::audio {
namespace {

// Answers scripted probabilities in order (0 once the script is spent) and counts the frames it was given.
class ScriptedModel : public VoiceModel {
 public:
  // The detector owns the model, so the count is kept outside through a pointer; the caller's
  // integer must outlive the detector.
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

std::vector<float> frame_of(float value, std::size_t size = kVoiceFrame) { return std::vector<float>(size, value); }

// The threshold is 1 minus the sensitivity held to 0..1, and a probability equal to it is voiced.
// A sensitivity of 1.5 is held to 1 and gives threshold 0, so even a probability of 0 is voiced.
TEST(VoiceDetector, ThresholdFollowsTheClampedSensitivity) {
  struct Row {
    const char* name;
    float sensitivity;
    float threshold;
    float probability;
    FrameDecision decision;
  };
  // NaN needs its own row because comparisons with it are false, so an ordinary clamp could let it
  // through; it must end up as the strictest setting.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Row rows[] = {
      {"full sensitivity voices a probability of 0", 1.0f, 0.0f, 0.0f, FrameDecision::Voiced},
      {"no sensitivity needs certainty", 0.0f, 1.0f, 0.999f, FrameDecision::Unvoiced},
      {"no sensitivity accepts certainty", 0.0f, 1.0f, 1.0f, FrameDecision::Voiced},
      {"below 0 behaves as 0", -0.5f, 1.0f, 0.999f, FrameDecision::Unvoiced},
      {"above 1 behaves as 1", 1.5f, 0.0f, 0.0f, FrameDecision::Voiced},
      {"half: the threshold itself is voiced", 0.5f, 0.5f, 0.5f, FrameDecision::Voiced},
      {"half: just under is unvoiced", 0.5f, 0.5f, 0.49f, FrameDecision::Unvoiced},
      {"NaN behaves as 0", nan, 1.0f, 0.999f, FrameDecision::Unvoiced},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    VoiceDetector d = new_voice_detector(row.sensitivity, std::make_unique<ScriptedModel>(
                                                               std::deque<float>{row.probability}, &calls));
    EXPECT_EQ(d.threshold, row.threshold);
    EXPECT_EQ(voice_activity_step(d, frame_of(0.1f)), row.decision);
    EXPECT_EQ(calls, 1);
  }
}

TEST(VoiceDetector, FramesTheModelCannotJudgeLeaveItUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    std::vector<float> frame;
    FrameDecision decision;
  };
  std::vector<float> one_nan = frame_of(0.1f);
  // A single bad sample in the middle, and below one in the last place, show that the whole frame
  // is examined and not just its start.
  one_nan[100] = nan;
  std::vector<float> last_inf = frame_of(0.1f);
  last_inf.back() = -inf;
  const Row rows[] = {
      {"empty frame", {}, FrameDecision::Invalid},
      {"one sample short", frame_of(0.1f, 255), FrameDecision::Invalid},
      {"one sample long", frame_of(0.1f, 257), FrameDecision::Invalid},
      {"a model window instead of a frame", frame_of(0.1f, 512), FrameDecision::Invalid},
      {"a NaN sample", one_nan, FrameDecision::Unvoiced},
      {"an infinite sample", last_inf, FrameDecision::Unvoiced},
      {"all NaN", frame_of(nan), FrameDecision::Unvoiced},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    // Full sensitivity: any frame the model sees would be voiced.
    VoiceDetector d = new_voice_detector(1.0f, std::make_unique<ScriptedModel>(std::deque<float>{1.0f}, &calls));
    EXPECT_EQ(voice_activity_step(d, row.frame), row.decision);
    // A frame of the wrong length or with a sample that isn't finite must be settled before the
    // model is asked, so that it can't disturb what the model remembers between frames.
    EXPECT_EQ(calls, 0);
    // The scripted answer is still the next one the model gives.
    d.threshold = 0.5f;
    // A spent script would answer 0, below the new threshold of 0.5. Voiced therefore proves that
    // the scripted 1.0 was still waiting.
    EXPECT_EQ(voice_activity_step(d, frame_of(0.1f)), FrameDecision::Voiced);
    EXPECT_EQ(calls, 1);
  }
}

// Script letters: V a voiced frame, U an unvoiced frame, n a frame with a NaN, x a frame of the wrong length.
// Outcome letters: S Speech, + Started, . NotSpeech. Every frame's last sample is its index in the script.
struct Fed {
  std::string outcomes;
  std::vector<int> lookback;  // indices of the frames in the queue, oldest first
  int model_calls = 0;
};

Fed feed_script(VoiceDetector& d, const std::string& script) {
  Fed fed;
  for (std::size_t i = 0; i < script.size(); ++i) {
    // The index fills the entire frame, so the last sample identifies it later in the queue; an x
    // frame has 100 samples instead of kVoiceFrame.
    std::vector<float> frame = frame_of(static_cast<float>(i), script[i] == 'x' ? 100 : kVoiceFrame);
    // The NaN goes in the first sample because the last one carries the index, which is converted
    // to an int below.
    if (script[i] == 'n') frame[0] = std::numeric_limits<float>::quiet_NaN();
    switch (d.feed(frame)) {
      case FrameOutcome::Speech: fed.outcomes += 'S'; break;
      case FrameOutcome::Started: fed.outcomes += '+'; break;
      case FrameOutcome::NotSpeech: fed.outcomes += '.'; break;
    }
  }
  for (const auto& frame : d.lookback) fed.lookback.push_back(static_cast<int>(frame.back()));
  return fed;
}

std::deque<float> probabilities(const std::string& script) {
  std::deque<float> p;
  for (char c : script) {
    if (c == 'V') p.push_back(0.9f);
    if (c == 'U') p.push_back(0.1f);
  }
  return p;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The end is left out: range(14, 43) holds 14 to 42, which is 29 indices.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(VoiceDetector, FeedSmoothsDecisionsIntoStretches) {
  struct Row {
    const char* name;
    std::string script;
    std::string outcomes;
    bool in_speech;
    std::vector<int> lookback;
  };
  // Four voiced frames in a row are the shortest start. Frames 0 to 2 are queued as not yet
  // speech, and frame 3 starts the stretch without being queued, so the queue holds {0, 1, 2}.
  const std::string start = "VVVV";
  // In the row that starts with "U", frames 0 to 3 are queued, 4 starts the stretch, 5 to 33 are
  // the 29 unvoiced ones that end it, and 34 to 36 are queued behind the old ones. Ending a
  // stretch does not empty the queue; draining does.
  const Row rows[] = {
      {"three voiced, one unvoiced, three voiced never start", "VVVUVVV", ".......", false, range(0, 7)},
      {"the 4th voiced frame in a row starts, unqueued", start, "...+", true, {0, 1, 2}},
      {"28 unvoiced frames inside speech keep it", start + repeat('U', 28), "...+" + repeat('S', 28), true,
       {0, 1, 2}},
      {"the 29th unvoiced frame still counts as speech and ends it", start + repeat('U', 29),
       "...+" + repeat('S', 29), false, {0, 1, 2}},
      {"a voiced frame in between restarts the count", start + repeat('U', 20) + "V" + repeat('U', 28),
       "...+" + repeat('S', 49), true, {0, 1, 2}},
      {"after a stretch frames queue again and a new start needs 4 voiced", "U" + start + repeat('U', 29) + "VVV",
       "....+" + repeat('S', 29) + "...", false, {0, 1, 2, 3, 34, 35, 36}},
      {"40 frames of silence keep only the latest 29", repeat('U', 40) + start,
       repeat('.', 43) + "+", true, range(14, 43)},
      {"a NaN frame breaks a voiced run", "VVVnVVV", ".......", false, range(0, 7)},
      {"a NaN frame inside speech counts as unvoiced", start + repeat('U', 27) + "nU", "...+" + repeat('S', 29),
       false, {0, 1, 2}},
      {"a frame of the wrong length is speech and leaves the run", "VVxVV", "..S.+", true, {0, 1, 3}},
      {"a frame of the wrong length does not lower the hang-over", start + repeat('U', 28) + "x",
       "...+" + repeat('S', 29), true, {0, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    VoiceDetector d =
        new_voice_detector(0.5f, std::make_unique<ScriptedModel>(probabilities(row.script), &calls));
    const Fed fed = feed_script(d, row.script);
    EXPECT_EQ(fed.outcomes, row.outcomes);
    EXPECT_EQ(d.in_speech, row.in_speech);
    EXPECT_EQ(fed.lookback, row.lookback);
    // One model call for each V or U shows that the n and x frames were settled without it.
    EXPECT_EQ(calls, static_cast<int>(probabilities(row.script).size()));
  }
}

TEST(VoiceDetector, EndOfStretchResetsTheRun) {
  int calls = 0;
  // 33 frames: the 4 that start the stretch and the 29 that end it. The last frame must clear the
  // counters, or leftovers would count towards the next start.
  const std::string script = "VVVV" + repeat('U', 29);
  VoiceDetector d = new_voice_detector(0.5f, std::make_unique<ScriptedModel>(probabilities(script), &calls));
  feed_script(d, script);
  EXPECT_FALSE(d.in_speech);
  EXPECT_EQ(d.run, 0u);
  EXPECT_EQ(d.hangover, 0u);
  EXPECT_FALSE(d.last_voiced);
}

TEST(VoiceDetector, LastVoicedIsFalseOnlyForUnvoicedFrames) {
  struct Row {
    const char* name;
    std::string script;
    bool last_voiced;
  };
  // A NaN frame counts as unvoiced although the model isn't asked. In "Ux" the U sets the flag to
  // false and the frame of the wrong length sets it back to true.
  const Row rows[] = {
      {"voiced", "V", true},
      {"unvoiced", "VU", false},
      {"NaN", "Vn", false},
      {"wrong length", "Ux", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    VoiceDetector d =
        new_voice_detector(0.5f, std::make_unique<ScriptedModel>(probabilities(row.script), &calls));
    feed_script(d, row.script);
    EXPECT_EQ(d.last_voiced, row.last_voiced);
  }
}

TEST(VoiceDetector, DrainingEmptiesTheQueueOldestFirst) {
  int calls = 0;
  VoiceDetector d = new_voice_detector(0.5f, std::make_unique<ScriptedModel>(probabilities("UUVVVV"), &calls));
  feed_script(d, "UUVVVV");
  const auto frames = drain_lookback(d);
  // Six frames go in but five come out: frame 5 is the fourth voiced one and starts the stretch,
  // so it isn't queued. Whoever wants the whole beginning joins the drained frames and that
  // starting frame.
  ASSERT_EQ(frames.size(), 5u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].size(), kVoiceFrame);
    EXPECT_EQ(frames[i].back(), static_cast<float>(i));
  }
  EXPECT_TRUE(d.lookback.empty());
  // A second drain gives nothing, so the same sound can't be handed over twice.
  EXPECT_TRUE(drain_lookback(d).empty());
}

TEST(VoiceDetector, PushKeepsACopyWithinTheLimit) {
  struct Row {
    const char* name;
    std::size_t limit;
    int pushes;
    std::vector<int> kept;
  };
  const Row rows[] = {
      {"limit 0 keeps nothing", 0, 3, {}},
      {"under the limit keeps all", 3, 2, {0, 1}},
      {"at the limit drops the oldest", 3, 5, {2, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No model is needed here, as pushing a frame doesn't ask for a probability.
    VoiceDetector d = new_voice_detector(0.5f, nullptr);
    d.lookback_limit = row.limit;
    for (int i = 0; i < row.pushes; ++i) {
      std::vector<float> frame = frame_of(static_cast<float>(i));
      push_lookback_frame(d, frame);
      // Overwrites the caller's buffer after the push. If the queue merely referred to it, the
      // kept values would read -1 instead of the indices.
      frame.assign(frame.size(), -1.0f);
    }
    std::vector<int> kept;
    for (const auto& frame : d.lookback) kept.push_back(static_cast<int>(frame.back()));
    EXPECT_EQ(kept, row.kept);
  }
}

}  // namespace
}  // namespace vorbellix::audio
