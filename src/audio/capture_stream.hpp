#pragma once
// The microphone input stream: a device of the audio input layer opened as a running stream of mono
// f32 samples at the device's own rate, delivered through a lock-free ring that one consumer drains.
//
// Device ids are "coreaudio:<uid>": the host part is compared without regard to ASCII case, the uid
// byte for byte. No id means the system default input device.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "platform/audio_input.hpp"

namespace vorbellix::audio {

inline constexpr std::string_view kDeviceHost = "coreaudio";

struct CaptureError {
  enum class Kind : std::uint8_t { NoDevice, AccessDenied, Device, Stopped, UnsupportedFormat, Other };
  Kind kind = Kind::Other;
  std::string detail;  // the device id of Device, the text of Other
  platform::SampleFormat format = platform::SampleFormat::F32;  // UnsupportedFormat

  std::string message() const;
  bool operator==(const CaptureError&) const = default;
};

// The display text of the error (what the user and the log see).
std::string fmt_capture_error(const CaptureError& error);

// Classifies an error text of the audio input layer by its words, matched on the text lower-cased
// with full Unicode case mapping: access refused → AccessDenied; no device → NoDevice; else Other
// with the text unchanged.
CaptureError classify_capture_error(std::string_view text);

// Single-producer single-consumer ring of f32 slots. Positions run over 0 … 2 × capacity − 1 so that
// a full ring and an empty one differ; the slot of position p is p, or p − capacity past the end.
// Each position is written by one end only, published with release and read with acquire ordering,
// and sits on its own 128-byte line so that the two ends do not share a cache line.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity);
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t filled() const;
  // Producer end: the free slots as the consumer last published them; slots are written through
  // slot_at and made visible by publish_write.
  std::size_t free_slots() const;
  float* slot_at(std::size_t position) { return &slots_[position < capacity_ ? position : position - capacity_]; }
  std::size_t write_position() const { return write_.load(std::memory_order_relaxed); }
  void publish_write(std::size_t position) { write_.store(position, std::memory_order_release); }
  // Consumer end: appends every filled slot to `out`, in at most two contiguous copies.
  std::size_t read_into(std::vector<float>& out);
  // Consumes `n` filled slots without copying them.
  void skip(std::size_t n);
  std::size_t wrap(std::size_t position) const { return position % (2 * capacity_); }

 private:
  static std::size_t count_filled(std::size_t write, std::size_t read, std::size_t capacity);
  alignas(128) std::atomic<std::size_t> write_{0};
  alignas(128) std::atomic<std::size_t> read_{0};
  alignas(128) std::size_t capacity_;
  std::unique_ptr<float[]> slots_;
};

// The counters the stream's handlers update and the consumer reads at any time.
struct StreamCells {
  std::atomic<bool> error_flag{false};  // any error other than an overrun
  std::atomic<std::uint64_t> dropped{0};  // samples that found the ring full
  std::atomic<std::uint64_t> overruns{0};  // overrun or underrun errors reported
};

// The data and error handlers of one stream: converts each frame to f32, averages the channels
// straight into the ring, drops the newest frames of a buffer that does not fit. Allocates nothing
// and takes no lock.
class RingWriter final : public platform::InputCallback {
 public:
  RingWriter(std::shared_ptr<SampleRing> ring, std::shared_ptr<StreamCells> cells, platform::SampleFormat format,
             std::uint16_t channels);
  void on_data(std::span<const std::byte> interleaved) noexcept override;
  void on_error(platform::StreamErrorKind kind, std::string_view message) noexcept override;

 private:
  std::shared_ptr<SampleRing> ring_;
  std::shared_ptr<StreamCells> cells_;
  platform::SampleFormat format_;
  std::uint16_t channels_;
  std::size_t sample_bytes_;
};

// Call-audio routing objects a meeting's other-side stream owns.
struct TapDevices {
  std::string aggregate_uid;
  std::uint32_t tap_id = 0;
  std::uint32_t aggregate_id = 0;
};

// One open input stream, owned by one holder at a time. Dropping it stops the stream, lets go of the
// ring and the cells, then destroys the aggregate device and the process tap when it has them.
class CaptureStream {
 public:
  CaptureStream(std::shared_ptr<platform::AudioInput> input, std::unique_ptr<platform::InputStream> stream,
                std::shared_ptr<SampleRing> ring, std::shared_ptr<StreamCells> cells, platform::StreamConfig config);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  std::optional<TapDevices> tap;
  const platform::StreamConfig& config() const { return config_; }
  bool error_flag() const { return cells_->error_flag.load(std::memory_order_acquire); }
  std::uint64_t dropped() const { return cells_->dropped.load(std::memory_order_acquire); }
  std::uint64_t overruns() const { return cells_->overruns.load(std::memory_order_acquire); }
  StreamCells& cells() { return *cells_; }
  SampleRing& ring() { return *ring_; }

 private:
  friend core::Result<void, CaptureError> start_input_stream(CaptureStream& stream);
  friend core::Result<void, CaptureError> pause_input_stream(CaptureStream& stream);
  std::shared_ptr<platform::AudioInput> input_;
  std::unique_ptr<platform::InputStream> stream_;
  std::shared_ptr<SampleRing> ring_;
  std::shared_ptr<StreamCells> cells_;
  platform::StreamConfig config_;
  core::Guarded<bool> playing_{"Stream", false};
};

// A stream parked open between dictations, with the id of the device it belongs to.
struct WarmStream {
  std::string device_id;
  std::unique_ptr<CaptureStream> stream;
};

using StreamResult = core::Result<std::unique_ptr<CaptureStream>, CaptureError>;

// Finds the device (the system default without an id), reads its default input configuration and
// builds a stream on it; the stream is built, not started.
[[nodiscard]] StreamResult open_input_device(const std::shared_ptr<platform::AudioInput>& input, const std::optional<std::string>& id);
[[nodiscard]] core::Result<platform::StreamConfig, CaptureError> input_stream_format(platform::AudioInput& input, std::uint32_t device);
// Accepts F32, I16, I32 and U16; the ring holds two seconds at the configured rate.
// A `name` shows the stream to the sound server under it.
[[nodiscard]] StreamResult build_input_stream(const std::shared_ptr<platform::AudioInput>& input, std::uint32_t device,
                                              const platform::StreamConfig& config, const std::string& name = {});
// Starting a running stream, or pausing a stopped one, does nothing.
[[nodiscard]] core::Result<void, CaptureError> start_input_stream(CaptureStream& stream);
[[nodiscard]] core::Result<void, CaptureError> pause_input_stream(CaptureStream& stream);
// Appends every sample in the ring to `out`; the count appended.
std::size_t read_ring_buffer(CaptureStream& stream, std::vector<float>& out);

// "coreaudio:" followed by the uid.
std::string device_id_for(std::string_view uid);

}  // namespace vorbellix::audio
