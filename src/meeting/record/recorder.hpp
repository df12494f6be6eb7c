#pragma once
// The recording of a meeting: the thread "meeting-capture" that owns the microphone and the other
// side of the call (what this computer plays), the per-source writers that append mic.pcm and
// system.pcm (headerless mono 16 kHz signed 16-bit little-endian) and cut the audio into speech
// pieces, and the echo canceller that takes the call's sound out of the microphone.
//
// The other side is the monitor of the default output: everything that output plays, this program's
// own sounds included (a monitor cannot leave a client out).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/aec.hpp"
#include "audio/capture_stream.hpp"
#include "audio/voice_detector.hpp"
#include "core/error.hpp"
#include "meeting/record/capture.hpp"

namespace vorbellix::meeting::record {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::recorder";
inline constexpr std::uint32_t kFileRate = 16000;
inline constexpr std::size_t kFileBuffer = 8192;
inline constexpr std::int64_t kMinPieceMs = 400;

enum class Source : std::uint8_t { Microphone = 0, OtherSide = 1 };

// The length in ms of a .pcm file of that many bytes.
constexpr std::int64_t pcm_duration_ms(std::uint64_t bytes) { return static_cast<std::int64_t>((bytes / 2) * 1000 / kFileRate); }
// The length of the file in ms; 0 when it does not exist or its size cannot be read.
std::int64_t pcm_file_ms(const std::filesystem::path& file);

struct SpeechSegment {
  std::vector<float> samples;  // 16 kHz
  std::int64_t start_ms = 0;   // relative to the writer's start
  std::int64_t end_ms = 0;
  std::int64_t last_speech_ms = 0;
};

// A source's voice detector with the state that cuts its audio into segments.
struct Segmenter {
  audio::VoiceDetector detector;
  std::vector<float> tail;  // 16 kHz samples short of a whole frame
  std::optional<SpeechSegment> open;
  std::uint64_t frames = 0;
};

// Finished segments of these 16 kHz samples.
std::vector<SpeechSegment> detect_speech(Segmenter& seg, std::span<const float> samples);
// The tail as a last frame, then whatever segment is still open.
std::vector<SpeechSegment> finish_speech(Segmenter& seg);

// Writes every byte, retrying short and interrupted writes.
[[nodiscard]] core::Status write_all_fd(int fd, std::span<const std::uint8_t> bytes);

class PcmWriter {
 public:
  PcmWriter() = default;
  PcmWriter(PcmWriter&& o) noexcept;
  PcmWriter& operator=(PcmWriter&& o) noexcept;
  PcmWriter(const PcmWriter&) = delete;
  PcmWriter& operator=(const PcmWriter&) = delete;
  ~PcmWriter();

  std::optional<std::pair<std::int64_t, std::int64_t>> last_partial;  // (start_ms, length_ms)
  Segmenter detector;
  std::uint64_t base_ms = 0;
  Source source = Source::Microphone;
  std::vector<float> pending;  // device-rate samples not yet converted
  std::uint64_t sample_counter = 0;
  std::uint32_t rate = 0;
  float peak = 0.0f;
  bool heard = false;

  // Appends one sample's two bytes through the buffer; a failed write drops what the buffer held.
  void put_sample(std::int16_t value);
  // Writes out the buffer.
  [[nodiscard]] core::Status flush();
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  friend core::Result<PcmWriter> open_pcm_writer(const std::filesystem::path&, Source, std::uint32_t, std::int64_t,
                                                 std::uint64_t, float, const audio::VoiceModelFactory&);
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
};

// Opens mic.pcm or system.pcm for appending (made when missing), first padding it with silence up to
// `pad_target_ms` when it is shorter.
[[nodiscard]] core::Result<PcmWriter> open_pcm_writer(const std::filesystem::path& folder, Source source, std::uint32_t rate,
                                                      std::int64_t pad_target_ms, std::uint64_t base_ms, float vad_sensitivity,
                                                      const audio::VoiceModelFactory& voice_model);
void close_pcm_writer(PcmWriter& writer);

// The sample as the file stores it: clamped to ±1, scaled by 32767 and truncated; NaN is 0.
std::int16_t pcm_sample(float s);

void send_speech_piece(const PcmWriter& writer, const SpeechSegment& segment, const EventSender& events);
// Converts and writes whole half-second chunks of pending (everything when final); true when a
// finished speech segment was sent.
bool write_chunk(PcmWriter& writer, bool final, const EventSender& events);

// Builds the processor for a pair of rates.
using EchoProcessorFactory = std::function<std::unique_ptr<audio::EchoProcessor>(std::uint32_t, std::uint32_t)>;

struct EchoCanceller {
  // The recorder's cancellers build the echo module's processor; a test gives its canceller its own.
  EchoProcessorFactory factory = [](std::uint32_t mic, std::uint32_t system) { return audio::make_echo_processor(mic, system); };
  std::unique_ptr<audio::EchoProcessor> processor;
  bool initialised = false;
  std::uint32_t mic_rate = 0, system_rate = 0;
  std::vector<float> mic_pending, system_pending;
  std::vector<float> mic_frame, system_frame;
  std::uint32_t realigned = 0;

  // Back to the state before the first samples, with the same factory.
  void reset() {
    EchoProcessorFactory kept = std::move(factory);
    *this = EchoCanceller{};
    factory = std::move(kept);
  }
};

// Moves the microphone's new samples, cleaned of the other side's echo when possible, into the
// microphone writer's pending.
void cancel_echo(EchoCanceller& ec, std::span<const float> system_new, std::span<const float> mic_new, bool muted,
                 PcmWriter& mic, const PcmWriter* other);
void flush_echo_canceller(EchoCanceller& ec, PcmWriter& mic);

// The monitor of the default output as an open, not yet started stream, named for the sound server
// "Vorbellix meeting {pid}.{n}".
[[nodiscard]] audio::StreamResult open_process_tap(const std::shared_ptr<vorbellix::platform::AudioInput>& input);

void run_capture(CaptureConfig config);
// The body of the thread "meeting-capture".
void capture_thread_main(CaptureConfig config);

}  // namespace vorbellix::meeting::record
