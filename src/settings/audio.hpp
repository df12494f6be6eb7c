#pragma once
// The "audio" section: which microphone, voice-activity detection and the recording limits.
#include <cstdint>
#include <optional>
#include <string>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

struct Audio {
  std::optional<std::string> input_device;  // "host:device_id"; none selects the system default
  bool prefer_built_in_mic = true;
  bool vad_enabled = true;
  float vad_sensitivity = 0.5f;  // not clamped here; the detector clamps to 0..1
  std::uint32_t silence_timeout_ms = 2500;
  std::uint32_t pre_roll_ms = 400;
  std::uint32_t max_recording_s = 180;
  std::uint32_t min_recording_ms = 300;

  bool operator==(const Audio&) const = default;
};

[[nodiscard]] De<Audio> read_audio(const Json& v);
OrderedJson write_json(const Audio& a, FloatForm form);

}  // namespace vorbellix::settings
