/*
 * Opens an input device and carries its samples to a consumer as mono floats. open_input_device
 * picks the device and its format, and build_input_stream joins a ring, shared counters and a
 * RingWriter into a CaptureStream that still has to be started. From then on the device layer
 * calls the writer, which fills the ring, while read_ring_buffer empties it from the other end.
 * The two ends meet only in the ring's atomic positions and the counters; a lock guards starting
 * and pausing, not the samples.
 */
#include "audio/capture_stream.hpp"

#include "core/ascii.hpp"
#include "core/try.hpp"
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "text/case.hpp"

namespace vorbellix::audio {

// Other leaves the switch for the final return, which also covers a value outside the enum.
std::string CaptureError::message() const {
  switch (kind) {
    case Kind::NoDevice:
      return "no input device is available";
    case Kind::AccessDenied:
      return "microphone access was denied";
    case Kind::Device:
      return fmt::format("input device {} was not found", detail);
    case Kind::Stopped:
      return "the audio device stopped responding mid-session";
    case Kind::UnsupportedFormat:
      return fmt::format("unsupported sample format: {}", platform::sample_format_name(format));
    case Kind::Other:
      break;
  }
  return fmt::format("audio error: {}", detail);
}

std::string fmt_capture_error(const CaptureError& error) { return error.message(); }

// The access test comes first, so a text that matches both groups counts as AccessDenied. The
// failed-config phrase means NoDevice only when "coreaudio" appears too; otherwise it stays Other,
// with its original capitals kept in the detail.
CaptureError classify_capture_error(std::string_view text) {
  const std::string lower = text::lowercase_root_locale(text);
  const auto has = [&](std::string_view words) { return lower.find(words) != std::string::npos; };
  if (has("access is denied") || has("permission denied")) return {CaptureError::Kind::AccessDenied, {}};
  if (has("no input device") || (has("failed to fetch preferred config") && has("coreaudio"))) {
    return {CaptureError::Kind::NoDevice, {}};
  }
  return {CaptureError::Kind::Other, std::string(text)};
}

// ---- ring ------------------------------------------------------------------------------------

SampleRing::SampleRing(std::size_t capacity) : capacity_(capacity), slots_(new float[capacity > 0 ? capacity : 1]) {}

// Positions wrap at twice the capacity, so a write position below the read one has gone round once
// more. With capacity 4, write 1 and read 6 give 1 + 8 - 6 = 3 filled slots; equal positions mean
// empty, and a distance of 4 means full.
std::size_t SampleRing::count_filled(std::size_t write, std::size_t read, std::size_t capacity) {
  return write >= read ? write - read : write + 2 * capacity - read;
}

std::size_t SampleRing::filled() const {
  return count_filled(write_.load(std::memory_order_acquire), read_.load(std::memory_order_acquire), capacity_);
}

// For the producer only: its own position can be loaded relaxed, but the read position needs
// acquire, so that the consumer has finished copying a slot before it is overwritten.
std::size_t SampleRing::free_slots() const {
  const std::size_t read = read_.load(std::memory_order_acquire);
  return capacity_ - count_filled(write_.load(std::memory_order_relaxed), read, capacity_);
}

// With capacity 4, read 6 and 3 filled slots, the copy starts at slot 2, takes slots 2 and 3, then
// slot 0, and stores position 9 % 8 = 1. The read position moves only after both copies, because
// storing it gives the slots back to the producer.
std::size_t SampleRing::read_into(std::vector<float>& out) {
  const std::size_t write = write_.load(std::memory_order_acquire);
  const std::size_t read = read_.load(std::memory_order_relaxed);
  const std::size_t n = count_filled(write, read, capacity_);
  if (n == 0) return 0;
  const std::size_t start = read < capacity_ ? read : read - capacity_;
  const std::size_t first = std::min(n, capacity_ - start);
  out.insert(out.end(), slots_.get() + start, slots_.get() + start + first);
  out.insert(out.end(), slots_.get(), slots_.get() + (n - first));
  read_.store(wrap(read + n), std::memory_order_release);
  return n;
}

// The caller must not pass more than the filled count, which is not checked here; going past the
// write position would make stale slots look filled.
void SampleRing::skip(std::size_t n) {
  const std::size_t read = read_.load(std::memory_order_relaxed);
  read_.store(wrap(read + n), std::memory_order_release);
}

// ---- handlers --------------------------------------------------------------------------------

RingWriter::RingWriter(std::shared_ptr<SampleRing> ring, std::shared_ptr<StreamCells> cells,
                       platform::SampleFormat format, std::uint16_t channels)
    : ring_(std::move(ring)),
      cells_(std::move(cells)),
      format_(format),
      channels_(channels),
      sample_bytes_(platform::sample_format_bytes(format)) {}

namespace {

// Copies the bytes because the buffer need not be aligned for T.
template <class T>
T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Scales integers by half their range: I16 -32768 becomes -1.0 and 32767 just under 1.0, while U16
// is first centred, so 32768 becomes 0.0. I32 is divided in double, which holds each 32-bit value
// exactly, leaving one rounding at the end.
float to_f32(platform::SampleFormat format, const std::byte* p) {
  switch (format) {
    case platform::SampleFormat::F32:
      return load<float>(p);
    case platform::SampleFormat::I16:
      return static_cast<float>(load<std::int16_t>(p)) / 32768.0f;
    case platform::SampleFormat::I32:
      return static_cast<float>(static_cast<double>(load<std::int32_t>(p)) / 2147483648.0);
    case platform::SampleFormat::U16:
      return (static_cast<float>(load<std::uint16_t>(p)) - 32768.0f) / 32768.0f;
    default:
      return 0.0f;
  }
}

}  // namespace

// Runs on the producer end. Bytes short of a whole frame are ignored: 10 bytes of stereo I16 give
// 2 frames. The write position is published once after the loop, so the consumer sees no slot
// before it is filled.
void RingWriter::on_data(std::span<const std::byte> interleaved) noexcept {
  if (channels_ == 0 || sample_bytes_ == 0) return;
  const std::size_t frame_bytes = sample_bytes_ * channels_;
  const std::size_t frames = interleaved.size() / sample_bytes_ / channels_;
  const std::size_t free = ring_->free_slots();
  const std::size_t n = std::min(frames, free);
  std::size_t pos = ring_->write_position();
  const std::byte* p = interleaved.data();
  for (std::size_t f = 0; f < n; ++f, p += frame_bytes) {
    // Negative zero is the exact identity of float addition; starting from +0.0 would turn a
    // negative-zero sample positive.
    float sum = -0.0f;
    for (std::uint16_t c = 0; c < channels_; ++c) sum += to_f32(format_, p + c * sample_bytes_);
    *ring_->slot_at(pos) = sum / static_cast<float>(channels_);
    pos = ring_->wrap(pos + 1);
  }
  ring_->publish_write(pos);
  // Counts frames, not channel samples: 480 frames with 300 slots free store 300 and add 180.
  if (free < frames) cells_->dropped.fetch_add(frames - n, std::memory_order_acq_rel);
}

void RingWriter::on_error(platform::StreamErrorKind kind, std::string_view) noexcept {
  if (kind == platform::StreamErrorKind::BufferOverrun) {
    cells_->overruns.fetch_add(1, std::memory_order_acq_rel);
  } else {
    cells_->error_flag.store(true, std::memory_order_release);
  }
}

// ---- stream ----------------------------------------------------------------------------------

CaptureStream::CaptureStream(std::shared_ptr<platform::AudioInput> input, std::unique_ptr<platform::InputStream> stream,
                             std::shared_ptr<SampleRing> ring, std::shared_ptr<StreamCells> cells,
                             platform::StreamConfig config)
    : input_(std::move(input)),
      stream_(std::move(stream)),
      ring_(std::move(ring)),
      cells_(std::move(cells)),
      config_(config) {}

// Members are destroyed only after this body, so without the explicit resets the routing devices
// would go while the stream still existed. The writer holds its own shares of the ring and cells,
// so these resets cannot free them under it.
CaptureStream::~CaptureStream() {
  stream_.reset();
  ring_.reset();
  cells_.reset();
  if (tap && input_) {
    input_->destroy_aggregate_device(tap->aggregate_id);
    input_->destroy_process_tap(tap->tap_id);
  }
}

std::string device_id_for(std::string_view uid) { return fmt::format("{}:{}", kDeviceHost, uid); }

namespace {

bool host_is_ours(std::string_view host) {
  return core::ascii::equal_ignoring_case(host, kDeviceHost);
}

std::unexpected<CaptureError> classified(const core::Error& e) { return std::unexpected(classify_capture_error(e.message())); }

}  // namespace

core::Result<platform::StreamConfig, CaptureError> input_stream_format(platform::AudioInput& input, std::uint32_t device) {
  auto config = input.default_input_config(device);
  if (!config) return classified(config.error());
  return *config;
}

StreamResult build_input_stream(const std::shared_ptr<platform::AudioInput>& input, std::uint32_t device,
                                const platform::StreamConfig& config, const std::string& name) {
  using platform::SampleFormat;
  auto cells = std::make_shared<StreamCells>();
  // This list has to match the cases of to_f32, where another format would turn into silence.
  switch (config.format) {
    case SampleFormat::F32:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U16:
      break;
    default:
      return std::unexpected(CaptureError{CaptureError::Kind::UnsupportedFormat, {}, config.format});
  }
  if (config.channels == 0) return std::unexpected(classify_capture_error("channel count must be at least 1"));
  // A zero rate would make a ring of capacity 0, and wrap takes a remainder by twice the capacity.
  if (config.sample_rate == 0) return std::unexpected(classify_capture_error("sample rate must be at least 1 Hz"));

  // Writing every slot once here faults the storage in, so the real-time handler never touches a
  // fresh page.
  const std::size_t capacity = 2 * static_cast<std::size_t>(config.sample_rate);
  auto ring = std::make_shared<SampleRing>(capacity);
  std::size_t pos = ring->write_position();
  for (std::size_t i = 0; i < capacity; ++i, pos = ring->wrap(pos + 1)) *ring->slot_at(pos) = 0.0f;
  ring->publish_write(pos);
  // The fill left the ring full of zeros, which a reader would take for two seconds of silence. At
  // 48000 Hz both positions now stand at 96000, so it is empty. One thread may play both ends here
  // because the writer does not exist yet.
  ring->skip(capacity);

  auto writer = std::make_shared<RingWriter>(ring, cells, config.format, config.channels);
  auto built = name.empty() ? input->build_input_stream(device, config, writer)
                            : input->build_named_input_stream(device, config, writer, name);
  if (!built) return classified(built.error());
  return std::make_unique<CaptureStream>(input, std::move(*built), std::move(ring), std::move(cells), config);
}

// With an id, each failed lookup, even a failed device listing, reports Device with the whole id;
// there is no fallback to the default device. The split is at the first colon, so
// "CoreAudio:ab:cd" has the uid "ab:cd".
StreamResult open_input_device(const std::shared_ptr<platform::AudioInput>& input, const std::optional<std::string>& id) {
  std::uint32_t device = 0;
  if (!id) {
    auto d = input->default_input();
    if (!d) return std::unexpected(CaptureError{CaptureError::Kind::NoDevice, {}});
    device = *d;
  } else {
    const CaptureError missing{CaptureError::Kind::Device, *id};
    const auto colon = id->find(':');
    if (colon == std::string::npos || !host_is_ours(std::string_view(*id).substr(0, colon))) {
      return std::unexpected(missing);
    }
    const std::string_view uid = std::string_view(*id).substr(colon + 1);
    auto devices = input->devices();
    if (!devices) return std::unexpected(missing);
    auto it = std::find_if(devices->begin(), devices->end(), [&](const platform::AudioDevice& d) { return d.uid && *d.uid == uid; });
    if (it == devices->end()) return std::unexpected(missing);
    device = it->object_id;
  }
  auto config = VX_TRY(input_stream_format(*input, device));
  return build_input_stream(input, device, config);
}

// The lock is held across play, so a start and a pause cannot interleave. The flag changes only
// after play succeeds, which lets a failed start be tried again.
core::Result<void, CaptureError> start_input_stream(CaptureStream& stream) {
  auto playing = stream.playing_.lock();
  if (!playing) return std::unexpected(classify_capture_error("Stream lock poisoned"));
  if (**playing) return {};
  if (auto started = stream.stream_->play(); !started) return classified(started.error());
  **playing = true;
  return {};
}

// Mirrors the start: a failed pause leaves the stream marked as playing. Samples already in the
// ring stay there for the next read.
core::Result<void, CaptureError> pause_input_stream(CaptureStream& stream) {
  auto playing = stream.playing_.lock();
  if (!playing) return std::unexpected(classify_capture_error("Stream lock poisoned"));
  if (!**playing) return {};
  if (auto paused = stream.stream_->pause(); !paused) return classified(paused.error());
  **playing = false;
  return {};
}

std::size_t read_ring_buffer(CaptureStream& stream, std::vector<float>& out) { return stream.ring().read_into(out); }

}  // namespace vorbellix::audio
