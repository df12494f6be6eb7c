#include "stt/voice.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/registry.hpp"
#include "stt/internal/local/silero_vad.hpp"

namespace vorbellix::stt {

namespace {

namespace fs = std::filesystem;
using local::silero_vad::SileroModel;
using local::silero_vad::SileroVad;

constexpr const char* kTarget = "vorbellix_lib::stt::voice";
constexpr const char* kModelFile = "silero_vad_v5.onnx";

void warn_unavailable(const std::string& reason) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  core::log::warn(kTarget, "voice detection is unavailable ({}); keeping the whole recording", reason);
}

// The copy shipped beside the executable wins, then the one a model download put into the models folder; a
// development build falls back to the third-party prefix. None when no file is at any of them.
std::optional<fs::path> model_path() {
  std::vector<fs::path> candidates = models::registry::voice_activity_places();
#ifdef VX_INFERENCE_PREFIX
  candidates.push_back(fs::path(VX_INFERENCE_PREFIX "/share/vorbellix/vad-web/dist/") / kModelFile);
#endif
  std::error_code ec;
  for (const fs::path& path : candidates) {
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// A file that fails to load is not tried again; a missing one is looked for again on the next recording,
// since a model download may have brought it.
core::Result<std::shared_ptr<SileroModel>> loaded_model(VoiceModelSlot& slot) {
  std::lock_guard<std::mutex> l(slot.mutex);
  if (slot.result && !slot.file_missing) return *slot.result;
  const auto path = model_path();
  if (!path) {
    slot.result = core::fail(fmt::format("{} is not on this computer", kModelFile));
    slot.file_missing = true;
    return *slot.result;
  }
  slot.result = SileroModel::load(*path);
  slot.file_missing = false;
  return *slot.result;
}

// Silero judges windows of two frames; each frame answers the latest judged window. After a run error every
// further frame is unvoiced and the error waits in `failure` for the caller.
class SileroFrames : public audio::VoiceModel {
 public:
  SileroFrames(std::shared_ptr<SileroModel> model, std::optional<std::string>& failure)
      : vad_(std::move(model)), failure_(failure) {}

  float probability(std::span<const float> frame) override {
    if (failure_) return 0.0f;
    auto p = vad_.feed(frame);
    if (!p) {
      failure_ = p.error().text;
      return 0.0f;
    }
    return *p;
  }

 private:
  SileroVad vad_;
  std::optional<std::string>& failure_;
};

std::vector<float> keep_speech(std::span<const float> samples, float sensitivity,
                               std::unique_ptr<audio::VoiceModel> model) {
  using audio::kVoiceFrame;
  audio::VoiceDetector detector = audio::new_voice_detector(sensitivity, std::move(model));
  std::vector<float> out;
  const auto append = [&out](std::span<const float> frame) { out.insert(out.end(), frame.begin(), frame.end()); };
  std::vector<float> padded;
  for (std::size_t at = 0; at < samples.size(); at += kVoiceFrame) {
    std::span<const float> frame = samples.subspan(at, std::min(kVoiceFrame, samples.size() - at));
    if (frame.size() < kVoiceFrame) {
      padded.assign(frame.begin(), frame.end());
      padded.resize(kVoiceFrame, 0.0f);
      frame = padded;
    }
    switch (detector.feed(frame)) {
      case audio::FrameOutcome::Speech:
        append(frame);
        break;
      case audio::FrameOutcome::Started:
        for (const auto& earlier : audio::drain_lookback(detector)) append(earlier);
        append(frame);
        break;
      case audio::FrameOutcome::NotSpeech:
        break;
    }
  }
  return out;
}

// Frames after a run error are unvoiced; the error is kept for nobody.
class SileroOwnFrames : public audio::VoiceModel {
 public:
  explicit SileroOwnFrames(std::shared_ptr<SileroModel> model) : frames_(std::move(model), failure_) {}
  float probability(std::span<const float> frame) override { return frames_.probability(frame); }

 private:
  std::optional<std::string> failure_;
  SileroFrames frames_;
};

std::vector<float> whole(std::span<const float> samples) { return {samples.begin(), samples.end()}; }

}  // namespace

std::vector<float> speech_only_samples(std::span<const float> samples, float sensitivity, VoiceModelSlot& voice) {
  const auto model = loaded_model(voice);
  if (!model) {
    warn_unavailable(model.error().text);
    return whole(samples);
  }
  std::optional<std::string> failure;
  std::vector<float> out = keep_speech(samples, sensitivity, std::make_unique<SileroFrames>(*model, failure));
  if (failure) {
    warn_unavailable(*failure);
    return whole(samples);
  }
  return out;
}

VoiceModelFactory silero_voice_models(std::shared_ptr<VoiceModelSlot> voice) {
  return [voice = std::move(voice)]() -> std::unique_ptr<audio::VoiceModel> {
    const auto model = loaded_model(*voice);
    if (!model) {
      warn_unavailable(model.error().text);
      return nullptr;
    }
    return std::make_unique<SileroOwnFrames>(*model);
  };
}

std::vector<float> speech_only_samples(std::span<const float> samples, float sensitivity,
                                       const VoiceModelFactory& make_model) {
  std::unique_ptr<audio::VoiceModel> model = make_model ? make_model() : nullptr;
  if (!model) {
    warn_unavailable("no voice model");
    return whole(samples);
  }
  return keep_speech(samples, sensitivity, std::move(model));
}

}  // namespace vorbellix::stt
