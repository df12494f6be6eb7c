#pragma once
// The capture thread of one dictation. Every 10 ms it drains the stream's ring into the recording,
// reports the input level, watches the stream's health and reopens a microphone that stops
// delivering or reports an error (at most three times), stops the recording by itself at the length
// limit or when a hands-free dictation falls silent, cuts long recordings at pauses into pieces for
// read-ahead transcription, and once starts the early language pass. When the stop flag is raised it
// drains the last samples, pauses the stream and returns the recording with the stream, which the
// pipeline may keep warm for the next dictation.
//
// All audio here is mono f32 at the device's rate; 16 kHz audio exists only inside the voice work.
// The hooks are the pipeline's; the thread passes them what it found and never waits on them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_stream.hpp"
#include "audio/stop_flag.hpp"
#include "audio/voice_detector.hpp"
#include "core/clock.hpp"
#include "platform/audio_input.hpp"

namespace vorbellix::audio {

inline constexpr std::uint8_t kMaxReopens = 3;
inline constexpr std::chrono::milliseconds kCapturePoll{10};
inline constexpr std::chrono::nanoseconds kLevelPeriod{33'000'000};
inline constexpr std::chrono::milliseconds kSilenceCheckPeriod{250};
inline constexpr std::chrono::seconds kPieceMinimum{25};
inline constexpr std::chrono::milliseconds kPiecePause{400};

// The starter's answer: the stream's sample rate, or the display text of the error that kept the
// microphone from opening.
using CaptureReport = std::expected<std::uint32_t, std::string>;

enum class AutoStopReason : std::uint8_t { Limit = 0, Silence = 1 };
// "Limit", "Silence".
std::string_view auto_stop_name(AutoStopReason reason);

struct CaptureRequest {
  std::promise<CaptureReport> report;  // answered once; a starter that stopped listening loses it
  std::shared_ptr<platform::AudioInput> input;
  std::optional<std::string> device_id;  // none: the system default input
  std::unique_ptr<CaptureStream> warm_stream;  // a parked stream of the same device
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  // Queues the pipeline's stop of the dictation (present when the recording may stop itself); run at
  // most once.
  std::function<void()> auto_stop;
  std::optional<std::chrono::seconds> max_length;
  bool vad_enabled = false;
  float vad_sensitivity = 0.5f;
  std::optional<std::chrono::milliseconds> silence_timeout;  // hands-free with voice detection only
  std::optional<std::chrono::milliseconds> early_pass_after;
  // The early language pass over a copy of the recording so far; runs on a thread of its own.
  std::function<void(std::vector<float> samples, std::uint32_t rate)> early_pass;
  // Where that thread is kept; whoever drops the last reference joins it. Without one, the thread
  // is joined before capture_thread_main returns.
  std::shared_ptr<std::jthread> early_pass_thread;
  // A read-ahead piece: its number, its samples at the device rate, the rate. Must return at once.
  std::function<void(std::uint32_t piece, std::vector<float> samples, std::uint32_t rate)> on_piece;
  // The input level (0 … 1) for the bar, at most every 33 ms.
  std::function<void(float rms)> on_level;
  VoiceModelFactory voice_model;
  // Time and the 10 ms pause between iterations; tests drive both. Without a pause of its own the
  // thread waits on the stop flag, which ends the pause when raised.
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
  std::function<void(std::chrono::nanoseconds)> sleep;
};

struct CapturedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::unique_ptr<CaptureStream> stream;  // present when it may be kept warm
  std::size_t piece_end = 0;             // the audio before it went to read-ahead pieces
  std::uint64_t overruns = 0;
  std::uint8_t reopens = 0;
};

using CaptureResult = core::Result<CapturedAudio, CaptureError>;

// The thread's body; returns when the stop flag is seen, the stream failed past its reopens, a
// reopen failed, or the recording stopped itself.
[[nodiscard]] CaptureResult capture_thread_main(CaptureRequest request);

// The capture thread's result, which its holder either waits for (`get`) or hands on (`hand_to`),
// once. The result is made before the thread ends: handing it on spares the holder the wait for
// the thread's end.
class CaptureOutcome {
 public:
  using Receiver = std::function<void(std::future<CaptureResult> ready)>;

  CaptureOutcome();
  // Waits for the result; what escaped the thread's body is thrown here.
  CaptureResult get();
  // Waits at most `d` for the result, as a future does.
  std::future_status wait_for(std::chrono::nanoseconds d) const;
  // Gives the ready result to `receiver` on whichever side comes second: here at once when it is
  // made already, else on the capture thread the moment it is.
  void hand_to(Receiver receiver);

  // The capture thread's side: the result, or the exception that escaped its body.
  void set_value(CaptureResult result);
  void set_exception(std::exception_ptr error);

 private:
  struct Shared;
  void made();
  std::shared_ptr<Shared> shared_;
};

// A started capture thread and its result. Dropping it joins the capture thread (raise the stop
// flag first), then the early language pass it may have started, so neither outlives the holder.
struct CaptureThread {
  std::shared_ptr<std::jthread> early_pass = std::make_shared<std::jthread>();  // destroyed last
  std::jthread thread;
  CaptureOutcome result;
};
// Starts the thread ("capture") running capture_thread_main with its early pass kept in the
// returned handle; an exception escaping the body reaches the result.
CaptureThread capture_thread_entry(CaptureRequest request);

// Root mean square of the samples, at most 1; 0 for none.
float level_rms(std::span<const float> samples);

}  // namespace vorbellix::audio
