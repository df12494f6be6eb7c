#pragma once
// The in-process audio input: a scripted list of devices with their configurations and failures, and
// streams that deliver only what the test (or the command line) pushes into them. Nothing runs on a
// thread of its own; `deliver` calls the stream's callback on the caller's thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_input.hpp"

namespace vorbellix::platform::headless {

// The serials of the streams whose play succeeded, shared by an input and its streams.
struct PlayLog {
  std::mutex m;
  std::vector<int> serials;
};

struct ScriptedDevice {
  AudioDevice device;
  StreamConfig config{std::nullopt, 48000, 1, SampleFormat::F32};
  std::optional<std::string> config_error;  // default_input_config fails with this text
  std::optional<std::string> build_error;   // build_input_stream fails with this text
  std::optional<std::string> play_error;    // play fails with this text
};

class ScriptedInputStream final : public InputStream {
 public:
  ScriptedInputStream(std::uint32_t device, int serial, StreamConfig config, std::shared_ptr<InputCallback> callback,
                      std::optional<std::string> play_error, std::shared_ptr<PlayLog> played);
  ~ScriptedInputStream() override;
  [[nodiscard]] core::Status play() override;
  [[nodiscard]] core::Status pause() override;

  // Hands raw interleaved bytes to the callback (whatever the state, like a device that keeps running).
  void deliver_bytes(std::span<const std::byte> bytes);
  // Hands mono or interleaved f32 frames to the callback (the configuration must be F32).
  void deliver(std::span<const float> interleaved);
  void fail(StreamErrorKind kind, std::string_view message = {});

  std::uint32_t device() const { return device_; }
  int serial() const { return serial_; }  // 1 for the first stream the input built, then 2, …
  const StreamConfig& config() const { return config_; }
  bool playing() const;
  int play_calls() const;
  bool dropped() const;

 private:
  friend class ScriptedAudioInput;
  std::uint32_t device_;
  int serial_;
  StreamConfig config_;
  std::shared_ptr<InputCallback> callback_;
  std::optional<std::string> play_error_;
  mutable std::mutex m_;
  bool playing_ = false;
  int play_calls_ = 0;
  std::shared_ptr<PlayLog> played_;
  std::shared_ptr<bool> dropped_ = std::make_shared<bool>(false);
};

class ScriptedAudioInput final : public AudioInput {
 public:
  [[nodiscard]] core::Result<std::vector<AudioDevice>> devices() override;
  [[nodiscard]] core::Result<std::uint32_t> default_input() override;
  [[nodiscard]] core::Result<StreamConfig> default_input_config(std::uint32_t device) override;
  [[nodiscard]] core::Result<std::unique_ptr<InputStream>> build_input_stream(std::uint32_t device, const StreamConfig& config,
                                                                 std::shared_ptr<InputCallback> callback) override;
  bool lid_closed() override;
  [[nodiscard]] core::Result<std::pair<std::uint32_t, std::string>> default_output_monitor() override;
  [[nodiscard]] core::Result<std::unique_ptr<InputStream>> build_named_input_stream(std::uint32_t device, const StreamConfig& config,
                                                                       std::shared_ptr<InputCallback> callback,
                                                                       const std::string& name) override;
  void destroy_aggregate_device(std::uint32_t aggregate_id) override;
  void destroy_process_tap(std::uint32_t tap_id) override;

  // Script.
  void set_devices(std::vector<ScriptedDevice> devices);
  ScriptedDevice* device(std::uint32_t object_id);  // null when not listed
  void remove_device(std::uint32_t object_id);
  void set_default(std::optional<std::uint32_t> object_id);
  void set_list_error(std::optional<std::string> text);
  void set_lid_closed(bool closed);
  // The listed device that stands for the default output's monitor; none: the layer has none.
  void set_output_monitor(std::optional<std::uint32_t> object_id);
  // The name each named stream was built under, in build order.
  std::vector<std::string> stream_names();

  // Observation: the streams of a device that have not been dropped yet, oldest first.
  std::vector<ScriptedInputStream*> streams_of(std::uint32_t device);
  ScriptedInputStream* latest_stream(std::uint32_t device);  // the newest stream not yet dropped
  std::vector<std::string> destroyed();                       // "aggregate 7", "tap 3" in call order
  std::vector<int> played();  // the serials of the streams whose play succeeded, in call order

 private:
  std::mutex m_;
  std::vector<ScriptedDevice> devices_;
  std::optional<std::uint32_t> default_;
  std::optional<std::string> list_error_;
  bool lid_closed_ = false;
  std::optional<std::uint32_t> monitor_;
  std::vector<std::string> names_;
  struct Built {
    ScriptedInputStream* stream;
    std::shared_ptr<bool> dropped;
  };
  std::vector<Built> built_;
  std::vector<std::string> destroyed_;
  std::shared_ptr<PlayLog> played_ = std::make_shared<PlayLog>();
};

}  // namespace vorbellix::platform::headless
