#pragma once
// One stopped recording on its way to the finishing task: the settings it runs with, what was
// recorded, the route, and its timings.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_thread.hpp"
#include "pipeline/error.hpp"
#include "pipeline/route.hpp"
#include "pipeline/stages.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

using CapturedAudio = audio::CapturedAudio;

struct DictationJob {
  settings::Settings settings;  // the effective settings, taken at the stop
  platform::Shell* app = nullptr;
  StageTimings timings;  // started at the key release
  std::vector<ModelSubstitution> substitutions;
  std::expected<CapturedAudio, DictationError> audio;
  std::optional<std::string> device_id;  // none: the system default input
  // The planned route, or the one engine that takes the dictation when there is no route.
  std::optional<SpeechRoute> route;
  std::shared_ptr<stt::SttEngine> engine;
  std::optional<settings::Transform> translate_transform;
  std::uint64_t recording_ms = 0;
  std::uint64_t cancel_generation = 0;
  bool assistant = false;
};

}  // namespace vorbellix::pipeline
