#pragma once
// The audio input layer: the devices the system knows, their default input configuration, and input
// streams that hand interleaved samples of that configuration to a callback on the layer's own
// real-time thread. Device properties that cannot be read come back empty; the capture code decides
// what an unreadable property means.
//
// Errors are the layer's own sentences; the capture code classifies them by their words ("permission
// denied", "no input device"), so an implementation puts those words in the texts of those cases.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::platform {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16 };

// "I8" … "DsdU16".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample in an interleaved buffer.
std::size_t sample_format_bytes(SampleFormat format);

struct BufferRange {
  std::uint32_t min_frames = 0;
  std::uint32_t max_frames = 0;
  bool operator==(const BufferRange&) const = default;
};

struct StreamConfig {
  std::optional<BufferRange> buffer_range;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// A four-character transport code as a number ('bltn', 'usb ', …), first character in the high byte.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// One device as the layer lists it, in the layer's device order.
struct AudioDevice {
  std::uint32_t object_id = 0;
  bool has_input = false;                // the device has input streams
  std::optional<std::string> uid;        // stable identifier; none when it cannot be read
  std::optional<std::string> name;       // human-readable name; none when it cannot be read
  std::optional<std::uint32_t> transport;  // four-character transport code; none when it cannot be read
};

enum class StreamErrorKind : std::uint8_t {
  BufferOverrun,       // "A buffer underrun or overrun occurred."
  DeviceNotAvailable,  // the device went away while the stream ran
  BackendSpecific,
};

// Receives what a running stream produces. Both calls come from the layer's real-time thread, one at
// a time: they must not block, lock or allocate.
class InputCallback {
 public:
  virtual ~InputCallback() = default;
  // One buffer of interleaved frames in the stream's configured format.
  virtual void on_data(std::span<const std::byte> interleaved) noexcept = 0;
  // `message` may be empty; the kind's sentence stands for it then.
  virtual void on_error(StreamErrorKind kind, std::string_view message) noexcept = 0;
};

// The display text of a stream error: the message when there is one, else the kind's sentence.
std::string stream_error_text(StreamErrorKind kind, std::string_view message);

// A built input stream; destroying it stops it and lets go of its callback.
class InputStream {
 public:
  virtual ~InputStream() = default;
  [[nodiscard]] virtual core::Status play() = 0;
  [[nodiscard]] virtual core::Status pause() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Every device, input or not, in the layer's order.
  [[nodiscard]] virtual core::Result<std::vector<AudioDevice>> devices() = 0;
  // The system default input device's object id.
  [[nodiscard]] virtual core::Result<std::uint32_t> default_input() = 0;
  // The configuration a stream on the device is built with by default.
  [[nodiscard]] virtual core::Result<StreamConfig> default_input_config(std::uint32_t device) = 0;
  // Builds (does not start) a stream; the layer keeps `callback` alive while the stream lives.
  [[nodiscard]] virtual core::Result<std::unique_ptr<InputStream>> build_input_stream(std::uint32_t device,
                                                                         const StreamConfig& config,
                                                                         std::shared_ptr<InputCallback> callback) = 0;
  // The source that carries what the default output plays (its monitor): its object id and name.
  // Layers without one fail.
  [[nodiscard]] virtual core::Result<std::pair<std::uint32_t, std::string>> default_output_monitor() {
    return core::fail("this audio layer cannot record what the computer plays");
  }
  // As build_input_stream, the stream shown to the sound server under `name`.
  [[nodiscard]] virtual core::Result<std::unique_ptr<InputStream>> build_named_input_stream(std::uint32_t device,
                                                                               const StreamConfig& config,
                                                                               std::shared_ptr<InputCallback> callback,
                                                                               const std::string& name) {
    (void)name;
    return build_input_stream(device, config, std::move(callback));
  }
  // Whether a laptop's lid is closed (its built-in microphone then hears nothing); false when unknown.
  virtual bool lid_closed() = 0;
  // Call-audio routing objects made for a meeting's other-side stream; destroyed with that stream.
  virtual void destroy_aggregate_device(std::uint32_t aggregate_id) { (void)aggregate_id; }
  virtual void destroy_process_tap(std::uint32_t tap_id) { (void)tap_id; }
};

}  // namespace vorbellix::platform
