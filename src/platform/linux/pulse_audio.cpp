/*
 * Records from PulseAudio sources, plays sounds and controls the default output's volume by
 * turning PulseAudio's asynchronous calls into blocking ones. PulseAudioInput, PulseAudioOutput
 * and PulseOutputVolume each make a PulseConnection, which the streams and players they hand out
 * share and keep alive. A query takes the connection's lock, calls ensure() to get a ready
 * context, starts an operation and waits for it in finish(). Its callback runs on the loop's own
 * thread, fills a struct on the waiting caller's stack and signals. Audio data goes the same way
 * without a waiter: on_read passes it to the InputCallback and on_write feeds samples to the
 * server. The lid state is the exception: it is read from files.
 */
#include "platform/linux/pulse_audio.hpp"

#include "core/try.hpp"
#include "platform/linux/wav_sound.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace vorbellix::platform::linux_audio {

namespace {

// The text is "what: reason". The suffix is fixed wording, while the reason from pa_strerror may
// be translated.
std::string pulse_error(std::string_view what, int err) {
  std::string text = fmt::format("{}: {}", what, pa_strerror(err));
  // The capture code classifies by these words.
  if (err == PA_ERR_ACCESS) text += " (permission denied)";
  return text;
}

}  // namespace

// One context on one threaded main loop. Every member is used with the loop's lock held.
class PulseConnection {
 public:
  // A failure here is not thrown: loop_ stays null, Lock then does nothing, and ensure() reports
  // the error on first use.
  explicit PulseConnection(std::string server) : server_(std::move(server)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_) {
      pa_threaded_mainloop_set_name(loop_, "pulse-audio");
      // A loop that did not start has no thread to run callbacks, so a wait on it would never end;
      // it is freed and treated as absent.
      if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
      }
    }
  }
  // The context is dropped under the lock because the loop's thread is still running. The lock
  // must be released before the stop, which joins that thread: the thread needs the lock to
  // finish, so holding it would deadlock.
  ~PulseConnection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the loop's lock for a scope and accepts a null loop. It must not be taken on the loop's
  // own thread, so not from a stream callback either: PulseAudio forbids locking there.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) {
      if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() {
      if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  Lock lock() { return Lock(loop_); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  // Wakes every thread waiting on the loop, not a chosen one, so each waiter has to check its own
  // condition again. The 0 means the loop's thread does not pause until a waiter has reacted.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Connects when there is no ready context; the lock must be held.
  core::Status ensure() {
    if (!loop_) return core::fail("PulseAudio is not reachable: its main loop did not start");
    // A ready context is reused. One that has failed, for instance because the server went away,
    // cannot recover and is replaced by a new one below.
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
    drop_context();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vorbellix");
    if (!ctx_) return core::fail("PulseAudio is not reachable: no context");
    // Without this signal wait_until would not look at the state again before its timer fires.
    pa_context_set_state_callback(ctx_, [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }, this);
    // An empty server name becomes null, which lets the library choose its default server. The
    // flag keeps it from starting a server when none runs.
    if (pa_context_connect(ctx_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // The error is read before drop_context(), which releases the context that holds it.
      auto err = pulse_error("PulseAudio is not reachable", pa_context_errno(ctx_));
      drop_context();
      return core::fail(err);
    }
    // A failed or ended context stops the wait too, so a refused connection is reported at once
    // instead of after the whole time-out.
    const bool ready = wait_until([&] {
      const auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      // Here `ready` only says that the wait ended in time: if so the context holds an error code,
      // otherwise there is none to quote.
      auto err = ready ? pulse_error("PulseAudio is not reachable", pa_context_errno(ctx_))
                       : std::string("PulseAudio is not reachable: the server did not answer");
      drop_context();
      return core::fail(err);
    }
    return {};
  }

  // Waits (lock held) until `done` holds or kPulseTimeout passes; false on the time-out.
  template <class Pred>
  bool wait_until(Pred done) {
    // pa_threaded_mainloop_wait has no time limit of its own, so a timer on the same loop sets
    // `expired` and signals. The wait gives up the lock while it sleeps, which lets the callbacks
    // run, and holds it again when it returns. Calling this on the loop's thread would block the
    // very thread that has to signal.
    bool expired = false;
    struct Wake {
      PulseConnection* self;
      bool* expired;
    } wake{this, &expired};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(std::chrono::microseconds(kPulseTimeout).count()));
    pa_time_event* timer = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* w) {
          auto* wake = static_cast<Wake*>(w);
          *wake->expired = true;
          wake->self->signal();
        },
        &wake);
    while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
    // The timer points at `wake` on this stack frame, so it has to be freed before the function
    // returns.
    api->time_free(timer);
    // Asking again, rather than returning !expired, counts a result that came together with the
    // time-out as a success.
    return done();
  }

  // Runs an operation to its end; false when it did not finish in time.
  bool finish(pa_operation* op) {
    // A null operation means that the request could not even be started.
    if (!op) return false;
    // A cancelled operation also ends the wait, as when the connection drops, and then its
    // callback has not run. True therefore does not prove an answer, and callers check a flag set
    // by their callback as well.
    const bool ok = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // After the cancel the callback can no longer run; it would otherwise write later into the
    // caller's struct, which is gone by then.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

 private:
  // The lock must be held. The callback is cleared first so that the disconnect does not call back
  // into this object; a second call finds null and does nothing.
  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  std::string server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

namespace {

// An own copy of what is needed from pa_source_info, whose strings are valid only during the
// callback.
struct SourceRecord {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  // True when the source records what an output plays.
  bool monitor = false;
  bool hardware = false;
  std::string bus;
  std::string form_factor;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

// Lives on the stack of list_sources() while the operation runs; `done` is set by the last
// callback, not by each source.
struct SourceQuery {
  PulseConnection* pulse;
  std::vector<SourceRecord> sources;
  bool done = false;
};

// Called once for each source with eol 0, then a last time with another eol and no info.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* q) {
  auto* query = static_cast<SourceQuery*>(q);
  if (eol != 0 || !info) {
    query->done = true;
    query->pulse->signal();
    return;
  }
  SourceRecord r;
  r.index = info->index;
  r.name = info->name ? info->name : "";
  r.description = info->description ? info->description : "";
  r.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  r.hardware = (info->flags & PA_SOURCE_HARDWARE) != 0;
  // A missing property leaves the string empty, which matches none of the names in transport_of().
  if (const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS)) r.bus = bus;
  if (const char* ff = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR)) r.form_factor = ff;
  r.rate = info->sample_spec.rate;
  r.channels = info->sample_spec.channels;
  query->sources.push_back(std::move(r));
}

// The transport a source's properties describe, as a four-character code.
std::optional<std::uint32_t> transport_of(const SourceRecord& s) {
  // The bus is tested before the form factor, so a built-in microphone wired over USB counts as
  // "usb ", not "bltn". Without a known bus, a source that is not hardware is "virt", and a
  // hardware one gives no answer rather than a guess.
  if (s.bus == "bluetooth") return fourcc("blue");
  if (s.bus == "usb") return fourcc("usb ");
  if (s.bus == "pci" || s.bus == "isa" || s.bus == "platform" || s.form_factor == "internal") return fourcc("bltn");
  if (!s.hardware) return fourcc("virt");
  return std::nullopt;
}

// The lock must be held; the context is connected here if needed.
core::Result<std::vector<SourceRecord>> list_sources(PulseConnection& pulse) {
  VX_TRY(pulse.ensure());
  SourceQuery query{&pulse, {}, false};
  pa_operation* op = pa_context_get_source_info_list(pulse.context(), collect_source, &query);
  if (!pulse.finish(op) || !query.done) return core::fail("PulseAudio did not list its sources");
  // The move is explicit because a member of a local variable would otherwise be copied on return.
  return std::move(query.sources);
}

// Takes a new list on each call, so a device that has gone since its index was handed out gives
// the error instead of old data.
core::Result<SourceRecord> source_by_index(PulseConnection& pulse, std::uint32_t index) {
  auto sources = VX_TRY(list_sources(pulse));
  for (auto& s : sources) {
    if (s.index == index) return std::move(s);
  }
  return core::fail("The requested device is no longer available. For example, it has been unplugged.");
}

// ---- input stream ----------------------------------------------------------------------------

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseConnection> pulse, std::shared_ptr<InputCallback> callback)
      : pulse_(std::move(pulse)), callback_(std::move(callback)) {}

  // The lock keeps callbacks from running during close(). It is released at the end of this body,
  // before pulse_ is, which matters when this stream holds the last reference to the connection.
  ~PulseInputStream() override {
    auto lock = pulse_->lock();
    close();
  }

  // Connects the stream corked; the lock must be held.
  core::Status connect(const SourceRecord& source, const StreamConfig& config, const std::string& name = "Vorbellix microphone") {
    // The sample type matches SampleFormat::F32, the one format build_named_input_stream() lets
    // through.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return core::fail("PulseAudio cannot record this configuration");
    // From here on a failure just returns: stream_ stays set and the destructor's close() releases
    // it.
    stream_ = pa_stream_new(pulse_->context(), name.c_str(), &spec, nullptr);
    if (!stream_) return core::fail(pulse_error("could not create the recording stream", pa_context_errno(pulse_->context())));
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_stream_set_overflow_callback(stream_, on_overflow, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for pieces of 10 ms: at 48,000 Hz mono that is 480 samples of 4 bytes, so 1,920 bytes.
    // The maxlength of -1 leaves the buffer's limit to the server.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    // Corked: no data flows before play(). Adjusted latency: the source is set up to suit the
    // piece size. Not moved: when the source goes, the stream ends instead of continuing on
    // another microphone, and on_state can report the loss.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0) {
      return core::fail(pulse_error("could not record from " + source.name, pa_context_errno(pulse_->context())));
    }
    const bool settled = pulse_->wait_until([&] {
      const auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return core::fail("could not record from " + source.name + ": the server did not answer");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const int err = pa_context_errno(pulse_->context());
      std::string text = pulse_error("could not record from " + source.name, err);
      if (err == PA_ERR_NOENTITY) text += " (no input device of that name)";
      return core::fail(text);
    }
    // Set only now, so a failure while connecting is returned from here and not also reported
    // through on_error. The lock is held since the wait ended, so no state change can slip in
    // between.
    ready_ = true;
    return {};
  }

  core::Status play() override { return cork(false); }
  core::Status pause() override { return cork(true); }

 private:
  // Takes the lock itself, unlike connect(), and waits for the server's answer.
  core::Status cork(bool corked) {
    auto lock = pulse_->lock();
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return core::fail("the recording stream has failed");
    struct Answer {
      PulseConnection* pulse;
      // -1 means no answer yet, so an operation cancelled without its callback counts as a
      // failure.
      int success = -1;
    } answer{pulse_.get()};
    pa_operation* op = pa_stream_cork(
        stream_, corked ? 1 : 0,
        [](pa_stream*, int success, void* a) {
          auto* answer = static_cast<Answer*>(a);
          answer->success = success;
          answer->pulse->signal();
        },
        &answer);
    if (!pulse_->finish(op) || answer.success != 1) {
      return core::fail(pulse_error(corked ? "could not pause the recording" : "could not start the recording",
                                    pa_context_errno(pulse_->context())));
    }
    return {};
  }

  // The lock must be held. The callbacks go first: the disconnect ends the stream, which on_state
  // would report as a lost device, and a late callback would use an object that may be gone.
  void close() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseInputStream*>(self);
    const auto state = pa_stream_get_state(s);
    // A stream that was running and then fails or ends lost its source (unplugged, server gone).
    if (me->ready_ && !PA_STREAM_IS_GOOD(state) && !me->failed_) {
      // Set before the report, so a stream that passes through more than one bad state reports its
      // loss once.
      me->failed_ = true;
      me->callback_->on_error(StreamErrorKind::DeviceNotAvailable, {});
    }
    // Wakes connect(), which waits for the stream to become ready or fail.
    me->pulse_->signal();
  }

  // Runs on the loop's thread with the lock held, so a slow on_data delays everything else on this
  // connection. The loop empties the buffer, as more than one piece may have gathered.
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseInputStream*>(self);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // The data stays in the library's buffer and is valid until the drop below; on_data has to
      // finish with it or copy it before it returns.
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      // Nothing was peeked, so there is nothing to drop.
      if (bytes == 0) return;
      // A hole (no data) is skipped: the ring counts only what came.
      if (data) me->callback_->on_data(std::span(static_cast<const std::byte*>(data), bytes));
      // Needed for a hole as well: without it the next peek would return the same piece and the
      // loop would not end.
      pa_stream_drop(s);
    }
  }

  // Data was lost but the stream goes on, so failed_ stays false and a later loss of the device is
  // still reported.
  static void on_overflow(pa_stream*, void* self) {
    static_cast<PulseInputStream*>(self)->callback_->on_error(StreamErrorKind::BufferOverrun, {});
  }

  std::shared_ptr<PulseConnection> pulse_;
  std::shared_ptr<InputCallback> callback_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool failed_ = false;
};

// ---- playback --------------------------------------------------------------------------------

class PulsePlayer final : public SoundPlayer {
 public:
  PulsePlayer(std::shared_ptr<PulseConnection> pulse, std::vector<float> samples, std::uint32_t rate,
              std::uint8_t channels)
      : pulse_(std::move(pulse)), samples_(std::move(samples)), rate_(rate), channels_(channels) {}
  ~PulsePlayer() override {
    auto lock = pulse_->lock();
    close();
  }

  // Used when play() connects a stream; a cue that is already playing keeps its volume.
  void set_volume(float volume) override {
    auto lock = pulse_->lock();
    volume_ = std::clamp(volume, 0.0f, 1.0f);
  }
  // Moves the position only. play() does not reset it, so after a cue has run to its end this must
  // come first, or the next play() finds nothing left to write unless it loops.
  void rewind() override {
    auto lock = pulse_->lock();
    position_ = 0;
  }
  // Read when on_write reaches the end of the samples, so switching it off lets the current round
  // finish.
  void set_looping(bool looping) override {
    auto lock = pulse_->lock();
    looping_ = looping;
  }
  // Cuts the sound off. position_ stays at the next sample to hand over, which may be ahead of
  // what was heard.
  void stop() override {
    auto lock = pulse_->lock();
    close();
  }

  // Starts a fresh playback stream; the cue plays asynchronously and the call does not wait for the
  // server.
  bool play() override {
    auto lock = pulse_->lock();
    // Returns at once with a ready context; otherwise it connects first, for up to kPulseTimeout.
    if (!pulse_->ensure()) return false;
    // A cue that is still playing is cut off, so one player does not sound twice at once.
    close();
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, channels_};
    if (!pa_sample_spec_valid(&spec)) return false;
    stream_ = pa_stream_new(pulse_->context(), "Vorbellix cue", &spec, nullptr);
    if (!stream_) return false;
    // Set before connecting, so the server's first request for data finds it.
    pa_stream_set_write_callback(stream_, on_write, this);
    pa_cvolume volume;
    // Converts a linear amplitude to PulseAudio's cubic scale: 0.5 becomes about 79% of
    // PA_VOLUME_NORM.
    pa_cvolume_set(&volume, channels_, pa_sw_volume_from_linear(volume_));
    // The null device name selects the server's default output.
    if (pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, &volume, nullptr) < 0) {
      close();
      return false;
    }
    return true;
  }

 private:
  // The lock must be held. Clearing the callback first keeps on_write from running on a player
  // that is being destroyed.
  void close() {
    if (!stream_) return;
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Fills the server's request from position_, wrapping when looping. With 1,000 samples, position
  // 900 and 1,600 bytes wanted, it writes 100 samples, leaving 1,200 bytes, then starts over and
  // writes 300, ending at position 300.
  static void on_write(pa_stream* s, std::size_t wanted, void* self) {
    auto* me = static_cast<PulsePlayer*>(self);
    const std::size_t total = me->samples_.size();
    while (wanted > 0 && total > 0) {
      if (me->position_ >= total) {
        if (!me->looping_) {
          // Lets the server play what it has buffered. Nobody waits for the drain, so the
          // operation is released at once, which does not cancel it; removing the callback ends
          // the requests for data.
          pa_operation* op = pa_stream_drain(s, nullptr, nullptr);
          if (op) pa_operation_unref(op);
          pa_stream_set_write_callback(s, nullptr, nullptr);
          return;
        }
        me->position_ = 0;
      }
      const std::size_t n = std::min(wanted / sizeof(float), total - me->position_);
      // Less than one sample is wanted; going on would loop without progress.
      if (n == 0) return;
      // With no free function given, the library copies the samples.
      if (pa_stream_write(s, me->samples_.data() + me->position_, n * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return;
      }
      me->position_ += n;
      wanted -= n * sizeof(float);
    }
  }

  std::shared_ptr<PulseConnection> pulse_;
  std::vector<float> samples_;  // interleaved
  std::uint32_t rate_;
  std::uint8_t channels_;
  pa_stream* stream_ = nullptr;
  // Counts single samples, not frames: one second of stereo at 48,000 Hz ends at 96,000.
  std::size_t position_ = 0;
  float volume_ = 1.0f;
  bool looping_ = false;
};

}  // namespace

// ---- input -----------------------------------------------------------------------------------

PulseAudioInput::PulseAudioInput(std::string server) : pulse_(std::make_shared<PulseConnection>(std::move(server))) {}
PulseAudioInput::~PulseAudioInput() = default;

core::Result<std::vector<AudioDevice>> PulseAudioInput::devices() {
  auto lock = pulse_->lock();
  auto sources = VX_TRY(list_sources(*pulse_));
  std::vector<AudioDevice> out;
  for (const auto& s : sources) {
    // Monitors of outputs stay in the list, with the second field false.
    out.push_back(AudioDevice{s.index, !s.monitor, s.name,
                              s.description.empty() ? std::nullopt : std::optional<std::string>(s.description),
                              transport_of(s)});
  }
  return out;
}

core::Result<std::uint32_t> PulseAudioInput::default_input() {
  auto lock = pulse_->lock();
  VX_TRY(pulse_->ensure());
  struct Query {
    PulseConnection* pulse;
    // Unset means the callback did not run; empty means the server answered without a default. An
    // empty name matches no source and leads to the last error below.
    std::optional<std::string> name;
  } query{pulse_.get(), std::nullopt};
  pa_operation* op = pa_context_get_server_info(
      pulse_->context(),
      [](pa_context*, const pa_server_info* info, void* q) {
        auto* query = static_cast<Query*>(q);
        query->name = info && info->default_source_name ? info->default_source_name : "";
        query->pulse->signal();
      },
      &query);
  if (!pulse_->finish(op) || !query.name) return core::fail("PulseAudio did not name its default source");
  // The server gives its default by name only, so the list is searched for the index.
  auto sources = VX_TRY(list_sources(*pulse_));
  for (const auto& s : sources) {
    if (s.name != *query.name) continue;
    if (s.monitor) return core::fail("no input device: the default source is the monitor of an output");
    return s.index;
  }
  return core::fail("no input device is set as the default");
}

core::Result<StreamConfig> PulseAudioInput::default_input_config(std::uint32_t device) {
  auto lock = pulse_->lock();
  auto source = VX_TRY(source_by_index(*pulse_, device));
  // Rate and channels are the source's own; the format is F32 whatever the source uses, since
  // PulseAudio converts.
  return StreamConfig{std::nullopt, source.rate, source.channels, SampleFormat::F32};
}

core::Result<std::unique_ptr<InputStream>> PulseAudioInput::build_input_stream(std::uint32_t device,
                                                                                const StreamConfig& config,
                                                                                std::shared_ptr<InputCallback> callback) {
  return build_named_input_stream(device, config, std::move(callback), "Vorbellix microphone");
}

core::Result<std::unique_ptr<InputStream>> PulseAudioInput::build_named_input_stream(std::uint32_t device,
                                                                                      const StreamConfig& config,
                                                                                      std::shared_ptr<InputCallback> callback,
                                                                                      const std::string& name) {
  if (config.format != SampleFormat::F32) return core::fail("Sample format is not supported; PulseAudio records F32");
  // Declared outside the block below so that on an error the lock is released before the stream's
  // destructor takes it. The finished stream is still corked until play().
  auto stream = std::make_unique<PulseInputStream>(pulse_, std::move(callback));
  {
    auto lock = pulse_->lock();
    auto source = VX_TRY(source_by_index(*pulse_, device));
    VX_TRY(stream->connect(source, config, name));
  }
  return std::unique_ptr<InputStream>(std::move(stream));
}

// Takes three steps, as no single answer holds everything: the default output's name, the name of
// that output's monitor source, then that source's index in the list.
core::Result<std::pair<std::uint32_t, std::string>> PulseAudioInput::default_output_monitor() {
  auto lock = pulse_->lock();
  VX_TRY(pulse_->ensure());
  struct Query {
    PulseConnection* pulse;
    bool done = false;
    std::string sink;
  } query{pulse_.get(), false, {}};
  pa_operation* op = pa_context_get_server_info(
      pulse_->context(),
      [](pa_context*, const pa_server_info* info, void* q) {
        auto* query = static_cast<Query*>(q);
        if (info && info->default_sink_name) query->sink = info->default_sink_name;
        query->done = true;
        query->pulse->signal();
      },
      &query);
  if (!pulse_->finish(op) || !query.done) return core::fail("PulseAudio did not say which output is the default");
  if (query.sink.empty()) return core::fail("there is no default output to record");
  struct SinkMonitor {
    PulseConnection* pulse;
    bool done = false;
    std::optional<std::string> monitor;
  } sink{pulse_.get(), false, std::nullopt};
  op = pa_context_get_sink_info_by_name(
      pulse_->context(), query.sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* p) {
        auto* sink = static_cast<SinkMonitor*>(p);
        // The first call brings the output, the last one only marks the end. For an unknown name
        // only the last one comes, and the monitor stays unset.
        if (eol == 0 && info) {
          if (info->monitor_source_name) sink->monitor = info->monitor_source_name;
          return;
        }
        sink->done = true;
        sink->pulse->signal();
      },
      &sink);
  if (!pulse_->finish(op) || !sink.done) return core::fail("PulseAudio did not describe its default output");
  if (!sink.monitor) return core::fail("the default output " + query.sink + " has no monitor to record");
  auto sources = VX_TRY(list_sources(*pulse_));
  for (const auto& s : sources) {
    if (s.name == *sink.monitor) return std::pair<std::uint32_t, std::string>{s.index, s.name};
  }
  return core::fail("the monitor of " + query.sink + " is not listed");
}

bool PulseAudioInput::lid_closed() { return read_lid_closed(); }

// Looks at the first line of each entry's "state" file and returns true as soon as one says
// "closed". A missing directory or unreadable file gives false, so false also covers "not known".
bool read_lid_closed(const std::filesystem::path& acpi_lid_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(acpi_lid_dir, ec)) {
    std::ifstream in(entry.path() / "state");
    std::string line;
    if (std::getline(in, line) && line.find("closed") != std::string::npos) return true;
  }
  return false;
}

// ---- output ----------------------------------------------------------------------------------

PulseAudioOutput::PulseAudioOutput(std::string server) : pulse_(std::make_shared<PulseConnection>(std::move(server))) {}
PulseAudioOutput::~PulseAudioOutput() = default;

// Reads the whole sound into memory and does not contact the server; that happens in play().
core::Result<std::unique_ptr<SoundPlayer>> PulseAudioOutput::load(const std::filesystem::path& file) {
  auto sound = read_wav_sound(file);
  if (!sound) return core::fail(fmt::format("could not read {}: {}", file.string(), sound.error().message()));
  // PA_CHANNELS_MAX is below 256, so the cast to eight bits further down loses nothing.
  if (sound->channels < 1 || sound->channels > PA_CHANNELS_MAX || sound->rate == 0) {
    return core::fail(fmt::format("could not read {}: unsupported layout", file.string()));
  }
  return std::unique_ptr<SoundPlayer>(std::make_unique<PulsePlayer>(pulse_, std::move(sound->samples), sound->rate,
                                                                    static_cast<std::uint8_t>(sound->channels)));
}

// ---- output volume ---------------------------------------------------------------------------

namespace {

// The default sink as one query sees it. Device ids are the sink index + 1, so that 0 stays "none".
struct SinkQuery {
  PulseConnection* pulse = nullptr;
  bool done = false;
  bool found = false;
  std::string default_sink;
  std::uint32_t index = 0;
  bool muted = false;
  pa_cvolume volume{};
};

// Asks for the default output's name, then its details. Having no default output is not an error:
// the result then has `found` false. The lock must be held.
core::Result<SinkQuery> default_sink(PulseConnection& pulse) {
  VX_TRY(pulse.ensure());
  SinkQuery q;
  q.pulse = &pulse;
  pa_operation* op = pa_context_get_server_info(
      pulse.context(),
      [](pa_context*, const pa_server_info* info, void* p) {
        auto* q = static_cast<SinkQuery*>(p);
        if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
        q->done = true;
        q->pulse->signal();
      },
      &q);
  if (!pulse.finish(op) || !q.done) return core::fail("PulseAudio did not say which output is the default");
  if (q.default_sink.empty()) return q;
  // The first answer set it; left true, a second operation that ended without an answer would pass
  // for a complete one.
  q.done = false;
  op = pa_context_get_sink_info_by_name(
      pulse.context(), q.default_sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* p) {
        auto* q = static_cast<SinkQuery*>(p);
        if (eol == 0 && info) {
          q->found = true;
          q->index = info->index;
          q->muted = info->mute != 0;
          q->volume = info->volume;
          return;
        }
        q->done = true;
        q->pulse->signal();
      },
      &q);
  if (!pulse.finish(op) || !q.done) return core::fail("PulseAudio did not describe its default output");
  return q;
}

// Accepts only the current default output: for sink index 3 the id has to be 4. After the default
// has changed, an old id gives an error instead of another output's values.
core::Result<SinkQuery> sink_for(PulseConnection& pulse, std::uint32_t device) {
  auto q = default_sink(pulse);
  if (!q) return q;
  if (!q->found || q->index + 1 != device) return core::fail("the output device is no longer the default one");
  return q;
}

// The answer to a change request. `ok` starts false, so an operation that ends without its
// callback counts as refused.
struct Ack {
  PulseConnection* pulse = nullptr;
  bool done = false;
  bool ok = false;
};
void on_ack(pa_context*, int success, void* p) {
  auto* a = static_cast<Ack*>(p);
  a->ok = success != 0;
  a->done = true;
  a->pulse->signal();
}

}  // namespace

PulseOutputVolume::PulseOutputVolume(std::string server) : pulse_(std::make_shared<PulseConnection>(std::move(server))) {}
PulseOutputVolume::~PulseOutputVolume() = default;

core::Result<std::uint32_t> PulseOutputVolume::default_output_device() {
  auto lock = pulse_->lock();
  auto q = VX_TRY(default_sink(*pulse_));
  // Sink index 0 becomes id 1, which keeps it apart from the 0 for no output.
  return q.found ? q.index + 1 : 0;
}

// Every PulseAudio sink has a mute switch and a (software) volume.
bool PulseOutputVolume::has_mute(std::uint32_t device) { return device != 0; }
bool PulseOutputVolume::has_volume(std::uint32_t device) { return device != 0; }

core::Result<bool> PulseOutputVolume::muted(std::uint32_t device) {
  auto lock = pulse_->lock();
  auto q = VX_TRY(sink_for(*pulse_, device));
  return q.muted;
}

// Works on the sink by its index without asking whether it is still the default, unlike muted()
// and set_volume(). The id must not be 0, which has no sink behind it.
core::Status PulseOutputVolume::set_muted(std::uint32_t device, bool muted) {
  auto lock = pulse_->lock();
  if (auto ok = pulse_->ensure(); !ok) return ok;
  Ack ack;
  ack.pulse = pulse_.get();
  pa_operation* op = pa_context_set_sink_mute_by_index(pulse_->context(), device - 1, muted ? 1 : 0, on_ack, &ack);
  if (!pulse_->finish(op) || !ack.ok) return core::fail("PulseAudio did not change the output's mute switch");
  return {};
}

core::Result<float> PulseOutputVolume::volume(std::uint32_t device) {
  auto lock = pulse_->lock();
  auto q = VX_TRY(sink_for(*pulse_, device));
  // The average over the channels: one at full and one at half volume give 0.75. An output
  // amplified beyond PA_VOLUME_NORM gives more than 1.
  return static_cast<float>(pa_cvolume_avg(&q.volume)) / static_cast<float>(PA_VOLUME_NORM);
}

core::Status PulseOutputVolume::set_volume(std::uint32_t device, float volume) {
  auto lock = pulse_->lock();
  auto q = VX_TRY(sink_for(*pulse_, device));
  // The current volume supplies the channel count the server expects; all channels then get the
  // same value, so a left-right balance is lost.
  pa_cvolume cv = q.volume;
  const float clamped = std::clamp(volume, 0.0f, 1.0f);
  // A plain share of PA_VOLUME_NORM, matching what volume() returns, not the amplitude conversion
  // used for cues: 0.5 becomes 32,768 of 65,536.
  pa_cvolume_set(&cv, cv.channels, static_cast<pa_volume_t>(std::lround(clamped * static_cast<float>(PA_VOLUME_NORM))));
  Ack ack;
  ack.pulse = pulse_.get();
  pa_operation* op = pa_context_set_sink_volume_by_index(pulse_->context(), device - 1, &cv, on_ack, &ack);
  if (!pulse_->finish(op) || !ack.ok) return core::fail("PulseAudio did not change the output's volume");
  return {};
}

}  // namespace vorbellix::platform::linux_audio
