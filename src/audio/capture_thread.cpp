/*
 * Records one dictation on its own thread and hands the result to whoever holds the outcome.
 * Capture does the work in a polling loop: new samples are appended to one growing buffer, and the
 * level meter, the piece cutter and the silence watch each remember how far into that buffer they
 * have read. The loop's state belongs to the capture thread alone; other threads meet it through
 * the stop flag, the report promise and the shared state of CaptureOutcome. That state pairs a
 * future with an optional receiver, so the result can be waited for or passed on whichever side is
 * ready first.
 */
#include "audio/capture_thread.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "audio/input_devices.hpp"
#include "audio/resample.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "core/try.hpp"

namespace vorbellix::audio {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::session";
constexpr std::string_view kRootTarget = "vorbellix_lib";
constexpr std::string_view kWarmLabel = "resumed warm";
constexpr std::string_view kFreshLabel = "freshly opened";

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The longest time without samples before a stream counts as stopped: before its first samples, and
// once samples have come. Wireless devices take their time to wake.
struct StallLimits {
  Clock::duration first;
  Clock::duration running;
};
StallLimits stall_limits(TransportKind transport) {
  switch (transport) {
    case TransportKind::Bluetooth:
    case TransportKind::Continuity:
      return {milliseconds(2000), milliseconds(800)};
    // This branch also serves a default device that could not be found in the list, since its
    // transport is then Other.
    default:
      return {milliseconds(300), milliseconds(300)};
  }
}

// The 16 kHz side of a voice watch over the recording: what has been resampled so far and the
// frames not yet judged.
struct VoiceFeed {
  VoiceDetector detector;
  std::vector<float> pending;
  // Counts samples at the device rate, while `pending` holds 16 kHz samples, so the two sizes
  // cannot be compared without converting.
  std::size_t fed = 0;

  // Resamples recording[fed, m) onto `pending`; a resampling error skips those samples.
  void take(const std::vector<float>& recording, std::uint32_t rate) {
    const std::size_t m = recording.size();
    if (fed >= m) return;
    auto converted = resample_to_16k(std::span<const float>(recording).subspan(fed, m - fed), rate);
    if (converted) pending.insert(pending.end(), converted->begin(), converted->end());
    // Advances even when resampling failed. Positions in the recording are worked out backwards
    // from `fed`, so it has to stay at the recording's end for later frames to land in the right
    // place.
    fed = m;
  }
};

// `cut` and `speech_end` are indexes into the recording at the device rate. `cut` is where the
// next piece starts, and `speech_end` only moves forward.
struct PieceCutter {
  VoiceFeed feed;
  std::size_t cut = 0;
  std::size_t speech_end = 0;
  std::uint32_t next_piece = 0;
};

// Has a feed of its own because a detector carries state from frame to frame: the cutter replaces
// its detector after each piece and leaves it unfed for long stretches, which would upset the
// silence timing.
struct SilenceWatch {
  VoiceFeed feed;
  Clock::time_point last_run;
  Clock::time_point last_speech;
  Clock::duration timeout;
};

// Each detector takes ownership of its model, so the factory is asked for a new one every time.
// Empty when there is no factory or it yields no model.
std::optional<VoiceDetector> make_detector(const VoiceModelFactory& factory, float sensitivity) {
  auto model = factory ? factory() : nullptr;
  if (!model) return std::nullopt;
  return new_voice_detector(sensitivity, std::move(model));
}

// The closest Linux has to a user-interactive class: a higher scheduling priority for this thread
// alone, while it records. Without the right to raise it the thread runs at the normal priority.
// Once the recording is made the priority goes back, since a thread started from here then (the
// finishing task's, when the recording is handed on on this thread) would inherit it.
class RaisedPriority {
 public:
  RaisedPriority() : tid_(static_cast<id_t>(::syscall(SYS_gettid))) {
    // getpriority may return -1 as a genuine priority, so only errno, cleared beforehand, tells an
    // error from a value.
    errno = 0;
    before_ = ::getpriority(PRIO_PROCESS, tid_);
    // On Linux a thread id given with PRIO_PROCESS changes that one thread and not the whole
    // process.
    if (errno == 0 && ::setpriority(PRIO_PROCESS, tid_, -10) == 0) {
      raised_ = true;
    } else {
      core::log::debug(kRootTarget, "could not raise this thread's QoS: {}", errno);
    }
  }
  ~RaisedPriority() {
    if (raised_) (void)::setpriority(PRIO_PROCESS, tid_, before_);
  }
  RaisedPriority(const RaisedPriority&) = delete;
  RaisedPriority& operator=(const RaisedPriority&) = delete;

 private:
  id_t tid_;
  int before_ = 0;
  bool raised_ = false;
};

class Capture {
 public:
  // Keeps a reference to the request and moves parts out of it as it goes, so the request must
  // outlive this object and serves one recording only. The default pause holds its own share of
  // the stop flag.
  explicit Capture(CaptureRequest& r) : r_(r) {
    clock_ = r.clock;
    sleep_ = r.sleep ? r.sleep : [stop = r.stop](std::chrono::nanoseconds d) { (void)stop->wait_for(d); };
  }

  CaptureResult run();

 private:
  Clock::time_point now() const { return clock_->steady(); }
  bool stop_raised() const { return r_.stop->load(); }
  void drain() {
    // The time moves only when samples really arrived; an empty read leaves the silence gap
    // growing.
    if (read_ring_buffer(*stream_, recording_) > 0) last_audio_ = now();
  }
  // Before the first samples of a stream the gap is counted from the stream's start, which a
  // reopen sets anew.
  Clock::duration silence_gap() const { return now() - last_audio_.value_or(stream_start_); }
  bool stalled() const {
    const auto limits = stall_limits(transport_);
    return silence_gap() > (last_audio_ ? limits.running : limits.first);
  }
  std::int64_t recorded_ms() const { return static_cast<std::int64_t>(recording_.size() * 1000 / rate_); }
  std::uint64_t current_overruns() const {
    const std::uint64_t o = stream_->overruns();
    // Overruns counted before this recording are taken off, and a counter below the base gives 0
    // instead of wrapping around.
    return o > overruns_base_ ? o - overruns_base_ : 0;
  }

  // The warm stream when it starts, else the device opened and started; a failure is also
  // reported to the waiting caller.
  core::Result<void, CaptureError> open_stream();
  // The stream's rate reported to the caller, the device's transport, and the clocks set going.
  void begin_recording();
  // The piece cutter and the silence watch, each when asked for and a voice model is at hand.
  void start_voice_watches();
  // The early language pass on a copy of what is recorded, once, when the recording is long enough.
  void start_early_pass();
  // The stream paused after the last drain: the recording, with the stream kept warm unless it
  // stalled or failed.
  CapturedAudio finish();

  // Empty when the new stream replaced the old one; the reason otherwise.
  std::optional<std::string> reopen(bool failed);
  // True when the recording is to end now.
  bool stop_itself(AutoStopReason reason);
  void measure_level();
  void cut_pieces();
  bool watch_silence();
  CapturedAudio result(bool with_stream);

  CaptureRequest& r_;
  std::shared_ptr<const core::Clock> clock_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
  std::unique_ptr<CaptureStream> stream_;
  std::string_view label_ = kFreshLabel;
  std::vector<float> recording_;
  std::uint32_t rate_ = 0;
  TransportKind transport_ = TransportKind::Other;
  Clock::time_point capture_start_, stream_start_, last_level_;
  std::optional<Clock::time_point> last_audio_;
  // Index of the first sample that the next level reading covers.
  std::size_t level_from_ = 0;
  std::uint8_t reopens_ = 0;
  // Overruns of streams already replaced during this recording; those of the current stream are
  // added in result().
  std::uint64_t overruns_before_ = 0;
  std::uint64_t overruns_base_ = 0;
  std::optional<PieceCutter> cutter_;
  std::optional<SilenceWatch> silence_;
  bool early_taken_ = false;
};

CaptureResult Capture::run() {
  // Declared first so that it is destroyed last, when the result has been built and run() is
  // leaving.
  const RaisedPriority priority;
  VX_TRY(open_stream());
  begin_recording();
  start_voice_watches();

  while (!stop_raised()) {
    // Draining comes first so that the stall check, the level and the voice work below all judge
    // the newest samples.
    drain();
    measure_level();

    const bool failed = stream_->error_flag();
    const bool stall = stalled();
    if (failed || stall) {
      // The flag is read again because a stop may have come since the loop test, and a recording
      // about to end needs no new microphone. With no reopens left, a stream in error ends the
      // loop, while one that is merely silent is polled further.
      if (reopens_ < kMaxReopens && !stop_raised()) {
        if (auto reason = reopen(failed)) {
          core::log::warn(kTarget, "could not reopen the microphone: {}; ending with the {} ms captured so far", *reason,
                          recorded_ms());
          stream_.reset();
          // The old stream is gone and no new one took its place, so finish(), which needs a
          // stream, is passed by and the samples so far are returned.
          return result(false);
        }
      } else if (failed) {
        break;
      }
    }

    // Measured from the start of the recording, which a reopen does not move, so time lost to a
    // dead microphone counts towards the limit.
    if (r_.max_length && now() - capture_start_ >= *r_.max_length) {
      if (stop_itself(AutoStopReason::Limit)) break;
    }
    if (cutter_) cut_pieces();
    start_early_pass();
    if (silence_ && watch_silence()) break;
    sleep_(kCapturePoll);
  }
  return finish();
}

core::Result<void, CaptureError> Capture::open_stream() {
  if (r_.warm_stream && !r_.warm_stream->error_flag()) {
    if (start_input_stream(*r_.warm_stream)) {
      stream_ = std::move(r_.warm_stream);
      label_ = kWarmLabel;
    }
  }
  // A warm stream that was in error or would not start is released before the device is opened
  // again.
  r_.warm_stream.reset();
  if (stream_) return {};
  auto opened = open_input_device(r_.input, r_.device_id);
  if (opened) {
    // A start failure is folded into `opened`, so one path below reports both kinds of failure.
    if (auto started = start_input_stream(**opened); !started) opened = std::unexpected(started.error());
  }
  if (!opened) {
    try {
      // set_value throws future_error when the promise has already been answered; the capture
      // error is still returned.
      r_.report.set_value(std::unexpected(opened.error().message()));
    } catch (const std::future_error&) {
    }
    return std::unexpected(opened.error());
  }
  stream_ = std::move(*opened);
  label_ = kFreshLabel;
  return {};
}

void Capture::begin_recording() {
  // Taken before the device lookup below, so the wait for the first samples includes the time that
  // lookup takes.
  stream_start_ = now();
  rate_ = stream_->config().sample_rate;
  try {
    // Answered before the transport is looked up, so the starter does not wait for the device
    // list.
    r_.report.set_value(rate_);
  } catch (const std::future_error&) {
  }
  if (r_.device_id) {
    transport_ = device_transport_by_id(*r_.input, *r_.device_id);
  } else {
    const auto devices = enumerate_input_devices(*r_.input);
    auto it = std::find_if(devices.begin(), devices.end(), [](const InputDevice& d) { return d.is_default; });
    transport_ = it == devices.end() ? TransportKind::Other : it->transport;
  }
  last_level_ = now();
  capture_start_ = now();
  // A warm stream may bring overruns from an earlier recording; they become the base that
  // current_overruns() subtracts.
  overruns_base_ = stream_->overruns();
  // Room for 30 seconds, which is 1,440,000 samples at 48 kHz, keeps the buffer from being moved
  // repeatedly while it grows.
  recording_.reserve(static_cast<std::size_t>(rate_) * 30);
}

void Capture::start_voice_watches() {
  // Without a voice model neither pauses nor silence can be told from speech, so neither the
  // cutter nor the silence watch runs.
  if (r_.vad_enabled) {
    if (auto d = make_detector(r_.voice_model, r_.vad_sensitivity)) cutter_.emplace(PieceCutter{VoiceFeed{std::move(*d), {}, 0}});
  }
  if (r_.silence_timeout) {
    if (auto d = make_detector(r_.voice_model, r_.vad_sensitivity)) {
      // Both times begin at the start of the recording, so a speaker who never says anything runs
      // into the timeout too.
      silence_.emplace(SilenceWatch{VoiceFeed{std::move(*d), {}, 0}, capture_start_, capture_start_, *r_.silence_timeout});
    }
  }
  if ((r_.vad_enabled && !cutter_) || (r_.silence_timeout && !silence_)) {
    core::log::warn(kTarget, "voice detection is unavailable; recording without pauses or the silence stop");
  }
}

void Capture::start_early_pass() {
  // Compares recorded audio and not elapsed time: 96,000 samples at 48 kHz are 2,000 ms. Gaps from
  // a stalled stream do not count.
  if (!r_.early_pass_after || !r_.early_pass || early_taken_ ||
      recording_.size() * 1000 / rate_ < static_cast<std::size_t>(r_.early_pass_after->count()))
    return;
  early_taken_ = true;
  if (!r_.early_pass_thread) r_.early_pass_thread = std::make_shared<std::jthread>();
  *r_.early_pass_thread = core::threads::spawn(
      "early-language",
      [pass = std::move(r_.early_pass), copy = recording_, rate = rate_](std::stop_token) mutable {
        pass(std::move(copy), rate);
      });
}

CapturedAudio Capture::finish() {
  // Fetches what arrived since the last poll while the stream is still running; the stall check
  // below then sees those samples too.
  drain();
  (void)pause_input_stream(*stream_);
  bool keep = true;
  if (stalled()) {
    core::log::info(kTarget, "not keeping the microphone warm: it had stopped delivering audio");
    keep = false;
  } else if (stream_->error_flag()) {
    keep = false;
  }
  return result(keep);
}

std::optional<std::string> Capture::reopen(bool failed) {
  // Counted before the attempt, so a failed attempt uses up one of the allowed reopens as well.
  ++reopens_;
  const auto t = core::ms_since(capture_start_, now());
  if (failed) {
    core::log::warn(kTarget, "the microphone stream reported an error {} ms into the recording ({} stream); reopening it ({}/{})",
                    t, label_, reopens_, kMaxReopens);
  } else {
    core::log::warn(kTarget,
                    "the microphone stopped delivering audio {} ms into the recording ({} stream, nothing for {} ms); "
                    "reopening it ({}/{})",
                    t, label_, duration_cast<milliseconds>(silence_gap()).count(), reopens_, kMaxReopens);
  }
  // Has to happen before the stream is dropped, because the count is read from it.
  overruns_before_ += current_overruns();
  stream_.reset();

  auto opened = open_input_device(r_.input, r_.device_id);
  if (!opened) return opened.error().message();
  const std::uint32_t new_rate = (*opened)->config().sample_rate;
  // All samples share one buffer and one rate, so audio at another rate cannot be appended. From
  // here to the successful start, a return leaves `stream_` empty.
  if (new_rate != rate_) return fmt::format("it came back at {} Hz instead of {} Hz", new_rate, rate_);
  if (auto started = start_input_stream(**opened); !started) return started.error().message();
  stream_ = std::move(*opened);
  label_ = kFreshLabel;
  stream_start_ = now();
  // Forgetting the last samples gives the new stream the longer allowance for its first ones, for
  // example 2,000 ms instead of 800 ms over Bluetooth. The gap itself is not filled: new samples
  // follow directly on the old.
  last_audio_.reset();
  overruns_base_ = 0;
  return std::nullopt;
}

bool Capture::stop_itself(AutoStopReason reason) {
  // The exchange empties the hook, so it cannot run twice. The recording ends even when there is
  // no hook.
  if (auto stop = std::exchange(r_.auto_stop, nullptr)) {
    core::log::info(kRootTarget, "recording stopped itself: {}", auto_stop_name(reason));
    stop();
  }
  return true;
}

void Capture::measure_level() {
  // With polls 10 ms apart, 30 ms is still too early for the 33 ms period, so a reading comes at
  // about every fourth poll.
  if (now() - last_level_ < kLevelPeriod) return;
  // Covers only the samples since the last reading; when none came, the level is 0 and the bar
  // falls.
  const float rms = level_rms(std::span<const float>(recording_).subspan(level_from_));
  if (r_.on_level) r_.on_level(rms);
  level_from_ = recording_.size();
  last_level_ = now();
}

void Capture::cut_pieces() {
  PieceCutter& c = *cutter_;
  const std::size_t m = recording_.size();
  // The minimum runs from the last cut to the newest sample, 1,200,000 samples at 48 kHz. The
  // piece may be shorter, since it ends where speech ended. Until then nothing is fed, so the
  // first feed after a cut takes the whole backlog.
  if (m - c.cut < static_cast<std::size_t>(kPieceMinimum.count()) * rate_) return;
  c.feed.take(recording_, rate_);

  const std::size_t frames = c.feed.pending.size() / kVoiceFrame;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto frame = std::span<const float>(c.feed.pending).subspan(i * kVoiceFrame, kVoiceFrame);
    const FrameOutcome outcome = c.feed.detector.feed(frame);
    if (outcome == FrameOutcome::Started) drain_lookback(c.feed.detector);
    if (outcome == FrameOutcome::NotSpeech) continue;
    // The frame's end in the recording: what is still pending behind it, taken back to the device rate.
    const std::uint64_t behind = c.feed.pending.size() - kVoiceFrame * (i + 1);
    // With 480 samples still pending behind the frame and a 48 kHz device, 480 * 48000 / 16000
    // gives 1,440 samples, so the frame ended 1,440 samples before `fed`.
    const std::uint64_t back = behind * rate_ / kEngineRate;
    const std::size_t end = c.feed.fed > back ? c.feed.fed - static_cast<std::size_t>(back) : 0;
    c.speech_end = std::max(c.speech_end, end);
  }
  // An incomplete frame at the end stays pending and is completed by the next feed.
  c.feed.pending.erase(c.feed.pending.begin(), c.feed.pending.begin() + static_cast<std::ptrdiff_t>(frames * kVoiceFrame));

  const std::size_t quiet = m > c.speech_end ? m - c.speech_end : 0;
  // The pause must have lasted 400 ms up to the newest sample, which is 19,200 samples at 48 kHz.
  if (quiet < static_cast<std::size_t>(rate_) * kPiecePause.count() / 1000) return;
  const std::size_t end = std::min(m, c.speech_end);
  // No speech since the last cut means there is nothing to send. This also covers a recording
  // without any speech so far, where both are 0.
  if (end <= c.cut) return;
  std::vector<float> piece(recording_.begin() + static_cast<std::ptrdiff_t>(c.cut),
                           recording_.begin() + static_cast<std::ptrdiff_t>(end));
  c.cut = end;
  const std::uint32_t number = c.next_piece++;
  // The next piece is judged by a new detector, so nothing heard in this piece colours it. Frames
  // still pending are kept and go to the new one.
  if (auto d = make_detector(r_.voice_model, r_.vad_sensitivity)) {
    c.feed.detector = std::move(*d);
  } else {
    c.feed.detector = new_voice_detector(r_.vad_sensitivity, nullptr);
  }
  if (r_.on_piece) r_.on_piece(number, std::move(piece), rate_);
}

bool Capture::watch_silence() {
  SilenceWatch& s = *silence_;
  // The voice model runs about four times a second instead of at every poll; the samples in
  // between are taken in one go.
  if (now() - s.last_run < kSilenceCheckPeriod) return false;
  s.last_run = now();
  s.feed.take(recording_, rate_);
  const std::size_t frames = s.feed.pending.size() / kVoiceFrame;
  bool heard = false;
  for (std::size_t i = 0; i < frames; ++i) {
    const FrameOutcome outcome = s.feed.detector.feed(std::span<const float>(s.feed.pending).subspan(i * kVoiceFrame, kVoiceFrame));
    if (outcome == FrameOutcome::Started) drain_lookback(s.feed.detector);
    if (outcome != FrameOutcome::NotSpeech) heard = true;
  }
  s.feed.pending.erase(s.feed.pending.begin(), s.feed.pending.begin() + static_cast<std::ptrdiff_t>(frames * kVoiceFrame));
  // Speech is dated to this check and not to the frame it was in, so the stop can come up to about
  // one check period later than the timeout.
  if (heard) s.last_speech = now();
  if (now() - s.last_speech >= s.timeout) return stop_itself(AutoStopReason::Silence);
  return false;
}

CapturedAudio Capture::result(bool with_stream) {
  CapturedAudio out;
  out.sample_rate = rate_;
  out.piece_end = cutter_ ? cutter_->cut : 0;
  out.reopens = reopens_;
  // The count must be read before the stream is moved out below. After a failed reopen there is no
  // stream, and only the earlier streams' overruns remain.
  out.overruns = overruns_before_ + (stream_ ? current_overruns() : 0);
  if (with_stream) out.stream = std::move(stream_);
  // Closes a stream that is not to be kept; after the move above there is nothing left to release.
  stream_.reset();
  out.samples = std::move(recording_);
  return out;
}

}  // namespace

void StopFlag::store(bool raised) {
  {
    // Under the lock, so that a waiter between its check and its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> l(m_);
    raised_.store(raised, std::memory_order_release);
  }
  if (raised) cv_.notify_all();
}

bool StopFlag::wait_for(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> l(m_);
  // Returns true as soon as the flag is up, even if it was raised before the call, and false when
  // the time runs out. The predicate absorbs spurious wake-ups.
  return cv_.wait_for(l, d, [this] { return raised_.load(std::memory_order_acquire); });
}

std::string_view auto_stop_name(AutoStopReason reason) { return reason == AutoStopReason::Limit ? "Limit" : "Silence"; }

float level_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = -0.0f;
  for (float s : samples) sum += s * s;
  // Samples 0.6 and -0.8 give the square root of (0.36 + 0.64) / 2, about 0.71. The cap matters
  // because float samples may lie outside -1 to 1.
  return std::min(std::sqrt(sum / static_cast<float>(samples.size())), 1.0f);
}

CaptureResult capture_thread_main(CaptureRequest request) {
  // Must be read before the run, which creates the holder itself when the early pass starts
  // without one.
  const bool kept_elsewhere = request.early_pass_thread != nullptr;
  CaptureResult result = Capture(request).run();
  if (!kept_elsewhere) request.early_pass_thread.reset();
  return result;
}

struct CaptureOutcome::Shared {
  std::mutex m;
  std::promise<CaptureResult> promise;
  std::future<CaptureResult> future = promise.get_future();  // taken by `get` or a receiver
  bool made = false;                                          // under m
  Receiver receiver;                                          // under m
};

CaptureOutcome::CaptureOutcome() : shared_(std::make_shared<Shared>()) {}

// Takes the value out of the future, so it may be called once and not after the future was handed
// on.
CaptureResult CaptureOutcome::get() { return shared_->future.get(); }

std::future_status CaptureOutcome::wait_for(std::chrono::nanoseconds d) const { return shared_->future.wait_for(d); }

void CaptureOutcome::hand_to(Receiver receiver) {
  {
    std::lock_guard<std::mutex> l(shared_->m);
    if (!shared_->made) {
      shared_->receiver = std::move(receiver);
      return;
    }
  }
  // Runs outside the lock, and whatever the receiver throws goes to the caller of hand_to.
  receiver(std::move(shared_->future));
}

void CaptureOutcome::set_value(CaptureResult result) {
  // The promise is filled before `made` is set, so a receiver always gets a future that is ready.
  shared_->promise.set_value(std::move(result));
  made();
}

void CaptureOutcome::set_exception(std::exception_ptr error) {
  shared_->promise.set_exception(std::move(error));
  made();
}

void CaptureOutcome::made() {
  Receiver receiver;
  {
    std::lock_guard<std::mutex> l(shared_->m);
    shared_->made = true;
    // `made` is set and the receiver taken under one lock, so either this side or hand_to delivers
    // the future, and never both.
    receiver = std::move(shared_->receiver);
  }
  if (!receiver) return;
  // A receiver's exception is logged here, as it would otherwise leave set_value on the capture
  // thread.
  try {
    receiver(std::move(shared_->future));
  } catch (const std::exception& e) {
    core::log::error(kRootTarget, "the recording could not be handed on: {}", e.what());
  } catch (...) {
    core::log::error(kRootTarget, "the recording could not be handed on");
  }
}

CaptureThread capture_thread_entry(CaptureRequest request) {
  CaptureThread out;
  request.early_pass_thread = out.early_pass;
  // The request holds a promise and a stream it alone owns, so it cannot be copied; behind a
  // shared pointer the closure can be. The copied outcome shares its state with the one returned.
  out.thread = core::threads::spawn("capture", [request = std::make_shared<CaptureRequest>(std::move(request)),
                                                result = out.result](std::stop_token) mutable {
    std::optional<CaptureResult> made;
    try {
      made.emplace(capture_thread_main(std::move(*request)));
    } catch (...) {
      result.set_exception(std::current_exception());
      return;
    }
    // Stands outside the try block, so a failure while delivering cannot lead to a second answer
    // on the same promise.
    result.set_value(std::move(*made));
  });
  return out;
}

}  // namespace vorbellix::audio
