#pragma once
// Tells speech from non-speech in 16 kHz mono audio, one frame of 256 samples (16 ms) at a time. A model
// scores each frame; the score against a threshold from the user's sensitivity makes the frame voiced or
// unvoiced, and the decisions are smoothed into speech stretches: a stretch starts on the 4th voiced frame in a
// row and ends on the 29th unvoiced frame in a row. Frames heard while not in speech wait in a short look-back
// queue so that a caller can put the start of a word back in front of the stretch.
//
// A detector judges one stream and is used by one thread at a time; callers that start over make a new one.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace vorbellix::audio {

inline constexpr std::size_t kVoiceFrame = 256;
inline constexpr std::size_t kLookbackLimit = 29;
inline constexpr std::uint32_t kStartFrames = 4;
inline constexpr std::uint32_t kHangoverFrames = 29;

// A voice-activity model with its state for one stream. `probability` takes one frame of kVoiceFrame finite
// samples, answers the speech probability (0 … 1) and advances the state.
class VoiceModel {
 public:
  virtual ~VoiceModel() = default;
  virtual float probability(std::span<const float> frame) = 0;
};

// A fresh model for one detector; null when the model is unavailable.
using VoiceModelFactory = std::function<std::unique_ptr<VoiceModel>()>;

enum class FrameDecision { Voiced, Unvoiced, Invalid };

// Speech: the frame belongs to a stretch (hang-over frames and the frame that ends it included).
// Started: this frame started a stretch; the caller drains the look-back queue before taking it.
// NotSpeech: the frame went into the look-back queue.
enum class FrameOutcome { Speech, Started, NotSpeech };

class VoiceDetector {
 public:
  std::deque<std::vector<float>> lookback;  // oldest first, at most lookback_limit frames
  std::unique_ptr<VoiceModel> model;
  std::size_t lookback_limit = kLookbackLimit;
  std::uint32_t start_frames = kStartFrames;
  std::uint32_t hangover_frames = kHangoverFrames;  // what every voiced frame inside speech resets `hangover` to
  std::uint32_t run = 0;                            // voiced frames in a row while not in speech
  std::uint32_t hangover = 0;                       // frames of allowance left inside speech
  float threshold = 1.0f;                           // voiced when the model's probability is at least this
  bool in_speech = false;
  bool last_voiced = false;  // the most recent frame was not judged unvoiced

  FrameOutcome feed(std::span<const float> frame);
};

// A fresh detector around `model`; the sensitivity is clamped to 0 … 1 (NaN counts as 0) and the threshold is
// 1 − sensitivity.
VoiceDetector new_voice_detector(float sensitivity, std::unique_ptr<VoiceModel> model);

// Invalid for a frame that is not kVoiceFrame samples; Unvoiced for a frame with a sample that is not finite.
// Neither reaches the model.
FrameDecision voice_activity_step(VoiceDetector& detector, std::span<const float> frame);

// Keeps a copy of the frame, dropping the oldest ones beyond the limit (a limit of 0 keeps nothing).
void push_lookback_frame(VoiceDetector& detector, std::span<const float> frame);

// The look-back frames, oldest first; the queue is empty afterwards.
std::vector<std::vector<float>> drain_lookback(VoiceDetector& detector);

}  // namespace vorbellix::audio
