#pragma once
// The audio layer on PulseAudio: one context on a threaded main loop of its own, sources as input
// devices (monitors of outputs are not microphones) and playback of decoded sound files.
//
// Device uids are source names; object ids are source indexes. Streams record 32-bit float at the
// source's own rate and channel count and never move to another source: when their source goes
// away they fail, and the capture code sees the failure. Every call blocks the caller until the
// server answers, at most kPulseTimeout; none may be made from a callback.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio_input.hpp"
#include "platform/audio_output.hpp"
#include "platform/output_volume.hpp"

namespace vorbellix::platform::linux_audio {

inline constexpr std::chrono::seconds kPulseTimeout{5};

class PulseConnection;

class PulseAudioInput final : public AudioInput {
 public:
  // `server` as libpulse takes it (a socket path such as "unix:/run/…/native"); empty for the default.
  explicit PulseAudioInput(std::string server = {});
  ~PulseAudioInput() override;

  [[nodiscard]] core::Result<std::vector<AudioDevice>> devices() override;
  [[nodiscard]] core::Result<std::uint32_t> default_input() override;
  [[nodiscard]] core::Result<StreamConfig> default_input_config(std::uint32_t device) override;
  [[nodiscard]] core::Result<std::unique_ptr<InputStream>> build_input_stream(std::uint32_t device, const StreamConfig& config,
                                                                 std::shared_ptr<InputCallback> callback) override;
  // The monitor source of the default sink, asked afresh at each call.
  [[nodiscard]] core::Result<std::pair<std::uint32_t, std::string>> default_output_monitor() override;
  [[nodiscard]] core::Result<std::unique_ptr<InputStream>> build_named_input_stream(std::uint32_t device, const StreamConfig& config,
                                                                       std::shared_ptr<InputCallback> callback,
                                                                       const std::string& name) override;
  bool lid_closed() override;

 private:
  std::shared_ptr<PulseConnection> pulse_;
};

class PulseAudioOutput final : public AudioOutput {
 public:
  explicit PulseAudioOutput(std::string server = {});
  ~PulseAudioOutput() override;
  [[nodiscard]] core::Result<std::unique_ptr<SoundPlayer>> load(const std::filesystem::path& file) override;

 private:
  std::shared_ptr<PulseConnection> pulse_;
};

// The default output (sink) of the server: its mute switch and volume.
class PulseOutputVolume final : public OutputVolume {
 public:
  explicit PulseOutputVolume(std::string server = {});
  ~PulseOutputVolume() override;
  [[nodiscard]] core::Result<std::uint32_t> default_output_device() override;
  bool has_mute(std::uint32_t device) override;
  [[nodiscard]] core::Result<bool> muted(std::uint32_t device) override;
  [[nodiscard]] core::Status set_muted(std::uint32_t device, bool muted) override;
  bool has_volume(std::uint32_t device) override;
  [[nodiscard]] core::Result<float> volume(std::uint32_t device) override;
  [[nodiscard]] core::Status set_volume(std::uint32_t device, float volume) override;

 private:
  std::shared_ptr<PulseConnection> pulse_;
};

// Whether a laptop lid reports itself closed (/proc/acpi/button/lid/*/state).
bool read_lid_closed(const std::filesystem::path& acpi_lid_dir = "/proc/acpi/button/lid");

}  // namespace vorbellix::platform::linux_audio
