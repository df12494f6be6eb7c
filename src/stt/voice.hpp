#pragma once
// Keeps only the speech of a recording: the stretches the voice detector finds, each with the look-back
// frames heard just before its start. Identification and transcription run on what is left.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/voice_detector.hpp"
#include "core/error.hpp"

namespace vorbellix::stt {

namespace local::silero_vad {
class SileroModel;
}

// The Silero voice model of a run, loaded on first use by the cuts below and kept by the speech state
// (stt::SpeechEngines); tests make one of their own. Its members are read only under `mutex`, by the cuts.
struct VoiceModelSlot {
  std::mutex mutex;
  std::optional<core::Result<std::shared_ptr<local::silero_vad::SileroModel>>> result;
  bool file_missing = false;
};

using VoiceModelFactory = audio::VoiceModelFactory;

// 16 kHz mono samples in, the samples of the speech stretches out, judged by the Silero model of `voice`. The
// output is a whole number of 256-sample frames (a padded last frame brings its zeros); silence gives nothing.
// It never fails: without a usable model the recording is kept whole, with one warning per process.
std::vector<float> speech_only_samples(std::span<const float> samples, float sensitivity, VoiceModelSlot& voice);

// The same cut with a model of the caller's; a factory that gives no model keeps the recording whole.
std::vector<float> speech_only_samples(std::span<const float> samples, float sensitivity,
                                       const VoiceModelFactory& make_model);

// Fresh Silero voice models over the model of `voice`; each gives null (after one warning per process)
// when the model is unavailable. A frame the model fails on is unvoiced.
VoiceModelFactory silero_voice_models(std::shared_ptr<VoiceModelSlot> voice);

}  // namespace vorbellix::stt
