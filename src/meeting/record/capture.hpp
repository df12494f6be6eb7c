#pragma once
// What passes between a recording meeting's session, its capture thread "meeting-capture" and the
// live transcript pipeline: the thread's start configuration and its one reply, the shared switches
// the session and the prompt answers write while it runs, the events of the capture channel with the
// recorder's notices, and the reasons a recording ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/stop_flag.hpp"
#include "audio/voice_detector.hpp"
#include "core/clock.hpp"
#include "platform/audio_input.hpp"

namespace vorbellix::meeting::record {

enum class StopReason : std::uint8_t { User = 0, CallEnded = 1, Silence = 2, MaxLength = 3, MicLost = 4 };

// "User", "CallEnded", "Silence", "MaxLength", "MicLost" (the log's form).
std::string_view stop_reason_name(StopReason reason);
// "user", "call_ended", "silence", "max_length", "mic_lost" (the JSON form).
std::string_view stop_reason_text(StopReason reason);

// A multi-producer channel without bound: a send never waits, a send into a channel whose receiver
// is gone drops the message, and the receiver sees the end once every sender is gone.
template <class T>
class Channel {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      if (s_) {
        std::lock_guard l(s_->m);
        ++s_->senders;
      }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
      release();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { release(); }
    // False when the receiver is gone (the message is dropped).
    bool send(T value) const {
      if (!s_) return false;
      {
        std::lock_guard l(s_->m);
        if (!s_->receiver) return false;
        s_->queue.push_back(std::move(value));
      }
      s_->cv.notify_all();
      return true;
    }
    void release() {
      if (!s_) return;
      {
        std::lock_guard l(s_->m);
        --s_->senders;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }
    // The next message; none once the channel is empty and every sender is gone.
    std::optional<T> recv() {
      std::unique_lock l(s_->m);
      s_->cv.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
      return pop(l);
    }
    // The next message within `wait`; none when none came (check `ended` to tell why).
    std::optional<T> recv_for(std::chrono::milliseconds wait) {
      std::unique_lock l(s_->m);
      s_->cv.wait_for(l, wait, [&] { return !s_->queue.empty() || s_->senders == 0; });
      return pop(l);
    }
    std::optional<T> try_recv() {
      std::unique_lock l(s_->m);
      return pop(l);
    }
    bool ended() const {
      std::lock_guard l(s_->m);
      return s_->queue.empty() && s_->senders == 0;
    }
    void close() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->receiver = false;
      s_->queue.clear();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
      if (s_->queue.empty()) return std::nullopt;
      std::optional<T> v(std::in_place, std::move(s_->queue.front()));
      s_->queue.pop_front();
      return v;
    }
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

// The reason the first stop request gave; the capture thread reads it once, when it ends.
struct StopReasonCell {
  std::mutex m;
  std::optional<StopReason> reason;
};

// Written by the session and the prompt answers, read by the capture thread every tick.
struct CaptureControl {
  std::atomic<std::uint64_t> extension_ms{0};  // added to the length limit (1,800,000 per "extend")
  std::atomic<bool> activity{false};           // swapped to false every tick; true restarts the silence clock
};

struct CaptureReply {
  bool ok = false;
  bool other_side = false;  // success: the other side is being captured
  std::string error;        // failure: the microphone's error text
};

struct CaptureNotice {
  enum class Kind : std::uint8_t { Levels = 0, SystemSilent = 1, MicLost = 2, EndingSoon = 3, Silence = 4, StillTakingNotes = 5 };
  Kind kind = Kind::Levels;
  float mic = 0.0f;            // Levels
  float system = 0.0f;         // Levels
  std::uint32_t minutes = 0;   // EndingSoon
  bool recently_active = false;  // StillTakingNotes
  std::uint64_t hours = 0;       // StillTakingNotes
  bool operator==(const CaptureNotice&) const = default;
};

struct SpeechPiece {
  std::uint8_t source = 0;  // 0 microphone, 1 other side
  std::vector<float> samples;  // mono, 16 kHz
  std::int64_t start_ms = 0;   // on the meeting's audio timeline
  std::int64_t end_ms = 0;
};

struct CaptureEvent {
  enum class Kind : std::uint8_t { Speech, PartialSpeech, Notice, Ended };
  Kind kind = Kind::Speech;
  SpeechPiece speech;        // Speech, PartialSpeech
  CaptureNotice notice;      // Notice
  StopReason reason = StopReason::User;  // Ended
};

using EventSender = Channel<CaptureEvent>::Sender;
using EventReceiver = Channel<CaptureEvent>::Receiver;

// How the capture thread waits and reads the time: the real clock in the program, a clock a test moves
// in the tests. Without a sleep of its own (the program's case) the thread pauses on its stop flag,
// which a stop request ends at once.
struct CaptureTiming {
  std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct CaptureConfig {
  std::promise<CaptureReply> reply;
  std::string folder;
  std::optional<std::string> input_device;  // none: the system default input
  std::chrono::seconds max_length{60};
  std::chrono::seconds silence_limit{60};
  float vad_sensitivity = 0.5f;
  std::shared_ptr<CaptureControl> control = std::make_shared<CaptureControl>();
  std::shared_ptr<audio::StopFlag> stop = std::make_shared<audio::StopFlag>();
  std::shared_ptr<std::atomic<bool>> mute = std::make_shared<std::atomic<bool>>(false);
  EventSender events;
  std::shared_ptr<StopReasonCell> stop_reason = std::make_shared<StopReasonCell>();
  std::uint64_t timeline_offset_ms = 0;
  bool capture_other_side = false;
  // The audio layer both sources are read from, the voice model of the writers' detectors, and the
  // thread's clock and sleep.
  std::shared_ptr<vorbellix::platform::AudioInput> input;
  audio::VoiceModelFactory voice_model;
  CaptureTiming timing;
};

}  // namespace vorbellix::meeting::record
