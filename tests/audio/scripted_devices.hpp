/*
 * Builds devices and a scripted input from a few values, so that a test states just what matters
 * to it. The device helpers return plain values, which scripted() loads into a shared input.
 */
#pragma once
// Scripted device lists for the capture tests.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless/audio_input.hpp"

namespace vorbellix::audio::testing {

using platform::fourcc;
using platform::headless::ScriptedAudioInput;
using platform::headless::ScriptedDevice;

inline ScriptedDevice mic(std::uint32_t id, std::string uid, std::uint32_t transport, std::uint32_t rate = 48000,
                          std::uint16_t channels = 1) {
  ScriptedDevice d;
  d.device = platform::AudioDevice{id, true, std::move(uid), "Mic " + std::to_string(id), transport};
  d.config = platform::StreamConfig{std::nullopt, rate, channels, platform::SampleFormat::F32};
  return d;
}

// Starts as a microphone and keeps its stream configuration, so has_input is what marks it as an
// output.
inline ScriptedDevice speakers(std::uint32_t id, std::string uid) {
  ScriptedDevice d = mic(id, std::move(uid), fourcc("bltn"));
  d.device.has_input = false;
  d.device.name = "Speakers";
  return d;
}

// Passing nullopt as the default sets up a system without a default device.
inline std::shared_ptr<ScriptedAudioInput> scripted(std::vector<ScriptedDevice> devices,
                                                    std::optional<std::uint32_t> default_device) {
  auto input = std::make_shared<ScriptedAudioInput>();
  input->set_devices(std::move(devices));
  input->set_default(default_device);
  return input;
}

}  // namespace vorbellix::audio::testing
