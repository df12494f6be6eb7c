/*
 * Turns scores for single frames into stretches of speech. Each frame goes from feed through
 * voice_activity_step, whose decision drives two counters: run counts up to a start outside
 * speech, and hangover counts down to an end inside it. Frames outside speech are queued for the
 * caller to drain when a stretch starts.
 */
#include "audio/voice_detector.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vorbellix::audio {

VoiceDetector new_voice_detector(float sensitivity, std::unique_ptr<VoiceModel> model) {
  VoiceDetector detector;
  detector.model = std::move(model);
  // fmax/fmin pass over a NaN, so an unreadable sensitivity becomes 0 (threshold 1) rather than a NaN threshold
  // that no probability could ever meet.
  detector.threshold = 1.0f - std::fmin(std::fmax(sensitivity, 0.0f), 1.0f);
  return detector;
}

FrameDecision voice_activity_step(VoiceDetector& detector, std::span<const float> frame) {
  if (frame.size() != kVoiceFrame) return FrameDecision::Invalid;
  // A non-finite sample would carry into the model's recurrent state and spoil every later frame.
  if (!std::all_of(frame.begin(), frame.end(), [](float s) { return std::isfinite(s); })) {
    return FrameDecision::Unvoiced;
  }
  if (!detector.model) return FrameDecision::Unvoiced;
  const float p = detector.model->probability(frame);
  return p >= detector.threshold ? FrameDecision::Voiced : FrameDecision::Unvoiced;
}

FrameOutcome VoiceDetector::feed(std::span<const float> frame) {
  const FrameDecision d = voice_activity_step(*this, frame);
  last_voiced = d != FrameDecision::Unvoiced;
  // A frame of the wrong size leaves the counters, the state and the queue untouched.
  if (d == FrameDecision::Invalid) return FrameOutcome::Speech;

  if (in_speech) {
    if (d == FrameDecision::Voiced) {
      hangover = hangover_frames;
    } else {
      const std::uint32_t before = hangover;
      if (hangover > 0) --hangover;
      // Tests the value before the decrement: from 29, the 28th unvoiced frame sees 2 and stays in
      // speech, the 29th sees 1 and ends the stretch.
      if (before < 2) {
        in_speech = false;
        run = 0;
      }
    }
    return FrameOutcome::Speech;
  }

  if (d == FrameDecision::Voiced) {
    ++run;
    // With start_frames at 4, three voiced frames are queued and the fourth returns here unqueued,
    // so draining does not yield it twice.
    if (run >= start_frames) {
      in_speech = true;
      hangover = hangover_frames;
      return FrameOutcome::Started;
    }
  } else {
    run = 0;
  }
  push_lookback_frame(*this, frame);
  return FrameOutcome::NotSpeech;
}

void push_lookback_frame(VoiceDetector& detector, std::span<const float> frame) {
  // Without this return, a limit of 0 would keep the loop below popping an empty deque.
  if (detector.lookback_limit == 0) return;
  while (detector.lookback.size() >= detector.lookback_limit) detector.lookback.pop_front();
  detector.lookback.emplace_back(frame.begin(), frame.end());
}

std::vector<std::vector<float>> drain_lookback(VoiceDetector& detector) {
  std::vector<std::vector<float>> frames(std::make_move_iterator(detector.lookback.begin()),
                                         std::make_move_iterator(detector.lookback.end()));
  // Moving the frames out leaves emptied vectors in the deque, which still count towards its size.
  detector.lookback.clear();
  return frames;
}

}  // namespace vorbellix::audio
