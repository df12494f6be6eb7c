/*
 * Records a meeting's microphone and the computer's sound output into two 16 kHz PCM files and
 * reports speech, levels and notices as events. One capture run opens the streams, answers the
 * caller, then polls: samples go from the streams' ring buffers into a writer's pending, and from
 * there are resampled, written and split into speech. The microphone passes the echo canceller
 * first, which needs the same tick's output samples, so the other side is read before it. At the
 * end both files are brought to one length and closed before the Ended event goes out.
 */
#include "meeting/record/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "audio/resample.hpp"
#include "core/log.hpp"
#include "core/try.hpp"

namespace vorbellix::meeting::record {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kFrameMs = static_cast<std::int64_t>(audio::kVoiceFrame) * 1000 / kFileRate;  // 16
// Time without speech, counted from the last frame added, that closes a segment.
constexpr std::int64_t kGapCloseMs = 300;
// A segment this long closes at its first non-speech frame instead of waiting for the full gap.
constexpr std::int64_t kLongGapMs = 20000;
// From this length on a segment is cut at a pause of kCutPauseMs in voiced frames, or without any
// pause once it reaches kMaxPieceMs.
constexpr std::int64_t kCutAfterMs = 6000;
constexpr std::int64_t kCutPauseMs = 200;
constexpr std::int64_t kMaxPieceMs = 30000;
// How much an open segment must grow before its samples are sent again as partial speech.
constexpr std::int64_t kPartialStepMs = 400;

std::string errno_text(int err) { return std::system_category().message(err); }

// Closes the open segment: kept when it holds at least 400 ms.
void close_segment(Segmenter& seg, std::vector<SpeechSegment>& out) {
  if (!seg.open) return;
  SpeechSegment s = std::move(*seg.open);
  // Moving out of an optional leaves it engaged, so it is reset by hand; otherwise the next frame
  // would be added to the emptied segment.
  seg.open.reset();
  // Judged by the samples held, not by end_ms - start_ms, since non-speech frames inside a segment
  // lengthen its times but are not appended.
  if (static_cast<std::int64_t>(s.samples.size()) * 1000 / kFileRate >= kMinPieceMs) out.push_back(std::move(s));
}

// Feeds one frame to the detector and opens, extends or closes the segment accordingly. A segment
// that is finished lands in out; an unfinished one stays in seg.open for the next call.
void step_frame(Segmenter& seg, std::span<const float> frame, std::vector<SpeechSegment>& out) {
  seg.frames += 1;
  // The time at the end of this frame, on the segmenter's own clock. It is worked out from the
  // total frame count, so rounding does not add up.
  const std::int64_t t = static_cast<std::int64_t>(seg.frames * audio::kVoiceFrame * 1000 / kFileRate);
  const audio::FrameOutcome outcome = seg.detector.feed(frame);
  if (outcome == audio::FrameOutcome::NotSpeech) {
    // end_ms moves only when a frame is appended, so t - end_ms is the length of the gap so far.
    // Speech that returns before 300 ms continues the same segment.
    if (seg.open && (t - seg.open->end_ms >= kGapCloseMs || seg.open->end_ms - seg.open->start_ms >= kLongGapMs)) {
      close_segment(seg, out);
    }
    return;
  }
  // Kept apart from the outcome, because a frame can belong to the segment without being voiced;
  // the pause test below relies on that.
  const bool speech = seg.detector.last_voiced;
  std::vector<float> append;
  // The frames the detector held back go in ahead of the current one, so the segment contains the
  // sound from just before the start was recognised.
  if (outcome == audio::FrameOutcome::Started) {
    for (auto& f : audio::drain_lookback(seg.detector)) append.insert(append.end(), f.begin(), f.end());
  }
  append.insert(append.end(), frame.begin(), frame.end());
  if (!seg.open) {
    // The start is moved back by the audio just collected: with 1280 samples (80 ms) at t = 1000
    // the segment starts at 920. The max keeps it from falling below zero.
    const std::int64_t lead = static_cast<std::int64_t>(append.size()) * 1000 / kFileRate;
    seg.open = SpeechSegment{{}, std::max<std::int64_t>(0, t - lead), t, t};
  }
  SpeechSegment& s = *seg.open;
  s.samples.insert(s.samples.end(), append.begin(), append.end());
  s.end_ms = t;
  if (speech) s.last_speech_ms = t;
  // A segment begun at 1000 can be cut from t = 7000, provided the last voiced frame was at 6800
  // or earlier; at t = 31000 it is cut in any case. The detector is not reset, so continuing
  // speech opens a new segment with the next frame.
  if (t - s.start_ms >= kCutAfterMs && (t - s.last_speech_ms >= kCutPauseMs || t - s.start_ms >= kMaxPieceMs)) {
    close_segment(seg, out);
  }
}

// A multiple of 100 makes a 10 ms frame a whole number of samples: 44100 gives 441, while 11025 is
// refused.
bool rate_supported(std::uint32_t rate) { return rate % 100 == 0 && rate >= 8000 && rate <= 384000; }

// Sets up a canceller for a pair of rates. The rates and initialised are stored before anything
// can fail, so cancel_echo sees them as handled and does not try, and warn, again on each tick.
// Without a processor the microphone passes through unchanged.
void rebuild_canceller(EchoCanceller& ec, std::uint32_t mic_rate, std::uint32_t system_rate) {
  ec.reset();
  ec.initialised = true;
  ec.mic_rate = mic_rate;
  ec.system_rate = system_rate;
  if (!rate_supported(mic_rate) || !rate_supported(system_rate)) {
    core::log::warn(kLogTarget, "meeting: no echo cancellation at {}/{} Hz", mic_rate, system_rate);
    return;
  }
  ec.processor = ec.factory ? ec.factory(mic_rate, system_rate) : nullptr;
  if (!ec.processor) {
    core::log::warn(kLogTarget, "meeting: no echo cancellation at {}/{} Hz", mic_rate, system_rate);
    return;
  }
  // Both frames last 10 ms, each at its own rate, so one of each always covers the same span of
  // time.
  ec.mic_frame.assign(mic_rate / 100, 0.0f);
  ec.system_frame.assign(system_rate / 100, 0.0f);
}

// Appends zero samples to whichever of mic.pcm and system.pcm is shorter, up to the other's whole
// samples; nothing is ever cut.
void even_up_files(const fs::path& folder) {
  std::error_code e1, e2;
  const auto mic = fs::file_size(folder / "mic.pcm", e1);
  const auto sys = fs::file_size(folder / "system.pcm", e2);
  // Compared in whole samples: 101 and 100 bytes both hold 50, so nothing is added for a stray
  // byte.
  if (e1 || e2 || mic / 2 == sys / 2) return;
  const fs::path shorter = folder / (mic < sys ? "mic.pcm" : "system.pcm");
  // With 1000 and 1006 bytes the files hold 500 and 503 samples, so 6 bytes of zeros are appended.
  const std::uint64_t missing = (std::max(mic, sys) / 2 - std::min(mic, sys) / 2) * 2;
  const int fd = ::open(shorter.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(missing), 0);
  (void)write_all_fd(fd, zeros);
  ::close(fd);
}

std::string optional_text(std::optional<int> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

}  // namespace

// A file that is missing or cannot be measured counts as empty, so a first recording in a folder
// starts at 0 ms.
std::int64_t pcm_file_ms(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return 0;
  return pcm_duration_ms(size);
}

// ---- segmenting ------------------------------------------------------------------------------

std::vector<SpeechSegment> detect_speech(Segmenter& seg, std::span<const float> samples) {
  std::vector<SpeechSegment> out;
  // Samples that do not fill a frame wait in tail for the next call, so the caller may pass blocks
  // of any size without changing where frames fall.
  seg.tail.insert(seg.tail.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  while (seg.tail.size() - at >= audio::kVoiceFrame) {
    // The span points into tail, so step_frame must not touch tail; the used frames are erased
    // together after the loop.
    step_frame(seg, std::span<const float>(seg.tail).subspan(at, audio::kVoiceFrame), out);
    at += audio::kVoiceFrame;
  }
  seg.tail.erase(seg.tail.begin(), seg.tail.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

// Ends the stream: the unfinished frame is padded with silence and processed, then the open
// segment is closed without waiting for a gap. The minimum length still applies, and the last
// segment may end slightly after the real audio.
std::vector<SpeechSegment> finish_speech(Segmenter& seg) {
  std::vector<SpeechSegment> out;
  if (!seg.tail.empty()) {
    std::vector<float> frame = std::move(seg.tail);
    seg.tail.clear();
    frame.resize(audio::kVoiceFrame, 0.0f);
    step_frame(seg, frame, out);
  }
  close_segment(seg, out);
  return out;
}

// ---- files -----------------------------------------------------------------------------------

core::Status write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  // write may take only part of the bytes, so the loop goes on from where it stopped. An
  // interrupted call is repeated.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(errno_text(errno));
    }
    // Counted as a failure, because retrying a write that makes no progress could loop forever.
    if (n == 0) return core::fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The assignment calls close(), which reads fd_, so fd_ needs a negative default value.
PcmWriter::PcmWriter(PcmWriter&& o) noexcept { *this = std::move(o); }

// Fields are moved one by one, so a new field has to be added here as well or it is lost when a
// writer is moved.
PcmWriter& PcmWriter::operator=(PcmWriter&& o) noexcept {
  if (this == &o) return *this;
  // Writes out and closes this writer's own file first; its descriptor would otherwise leak when
  // fd_ is replaced.
  close();
  last_partial = o.last_partial;
  detector = std::move(o.detector);
  base_ms = o.base_ms;
  source = o.source;
  pending = std::move(o.pending);
  sample_counter = o.sample_counter;
  rate = o.rate;
  peak = o.peak;
  heard = o.heard;
  // Leaves -1 behind, so the destructor of the moved-from writer does not close the descriptor now
  // owned here.
  fd_ = std::exchange(o.fd_, -1);
  buffer_ = std::move(o.buffer_);
  return *this;
}

PcmWriter::~PcmWriter() { close(); }

// Queues one sample, low byte first whatever the machine's byte order: -2 is 0xfffe and becomes fe
// ff. On a closed writer the sample is dropped.
void PcmWriter::put_sample(std::int16_t value) {
  if (fd_ < 0) return;
  const auto u = static_cast<std::uint16_t>(value);
  buffer_.push_back(static_cast<std::uint8_t>(u & 0xff));
  buffer_.push_back(static_cast<std::uint8_t>(u >> 8));
  if (buffer_.size() >= kFileBuffer) (void)flush();
}

core::Status PcmWriter::flush() {
  if (fd_ < 0 || buffer_.empty()) return {};
  auto ok = write_all_fd(fd_, buffer_);
  // Emptied after a failed write too, so that bytes already written are not repeated and the
  // buffer does not keep growing.
  buffer_.clear();
  return ok;
}

// Writes what is buffered, but discards pending; a caller that wants those samples must run
// write_chunk with final set beforehand. Calling it twice is harmless, as fd_ is then -1.
void PcmWriter::close() {
  pending.clear();
  pending.shrink_to_fit();
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
    fd_ = -1;
  }
  detector = Segmenter{};
}

// Opens a source's file for appending and first fills it with silence up to pad_target_ms, so new
// audio starts at that time. A file already that long is left alone. base_ms does not affect the
// file: it is added to speech times when they are sent.
core::Result<PcmWriter> open_pcm_writer(const fs::path& folder, Source source, std::uint32_t rate, std::int64_t pad_target_ms,
                                        std::uint64_t base_ms, float vad_sensitivity, const audio::VoiceModelFactory& voice_model) {
  const fs::path path = folder / (source == Source::Microphone ? "mic.pcm" : "system.pcm");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(errno_text(errno));
  // A file a crash left at an odd length is measured by its whole samples and continued as it is.
  struct stat st{};
  const std::int64_t file_ms = ::fstat(fd, &st) == 0 ? pcm_duration_ms(static_cast<std::uint64_t>(st.st_size)) : 0;
  const std::int64_t pad_ms = pad_target_ms - file_ms;
  if (pad_ms > 0) {
    // The sample count is worked out before doubling it to bytes, so the padding is a whole number
    // of samples: 4000 ms on file and a target of 5000 give 16000 samples, 32000 bytes.
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(pad_ms * kFileRate / 1000) * 2, 0);
    if (auto ok = write_all_fd(fd, zeros); !ok) {
      ::close(fd);
      return std::unexpected(ok.error());
    }
  }
  PcmWriter w;
  // From here the writer owns the descriptor; the error path above had to close it by hand.
  w.fd_ = fd;
  w.buffer_.reserve(kFileBuffer);
  w.detector.detector = audio::new_voice_detector(vad_sensitivity, voice_model ? voice_model() : nullptr);
  w.base_ms = base_ms;
  w.source = source;
  w.rate = rate;
  return w;
}

void close_pcm_writer(PcmWriter& writer) { writer.close(); }

std::int16_t pcm_sample(float s) {
  // Has to come first: clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(s)) return 0;
  // The same factor read_pcm_file divides by. Fractions are cut toward zero, so 0.5 becomes 16383,
  // and -1.0 becomes -32767.
  const float scaled = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
  const long v = std::clamp(static_cast<long>(std::trunc(scaled)), -32768L, 32767L);
  return static_cast<std::int16_t>(v);
}

// Sends a finished segment. Its times count from the writer's opening, and base_ms shifts them to
// the meeting's timeline: a start of 920 with a base of 60000 is sent as 60920.
void send_speech_piece(const PcmWriter& writer, const SpeechSegment& segment, const EventSender& events) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Speech;
  e.speech = SpeechPiece{static_cast<std::uint8_t>(writer.source), segment.samples,
                         segment.start_ms + static_cast<std::int64_t>(writer.base_ms),
                         segment.end_ms + static_cast<std::int64_t>(writer.base_ms)};
  (void)events.send(std::move(e));
}

// Takes pending in half-second chunks through resampling, the file and the speech detector; a
// shorter rest waits unless final is set. The result is true only when a finished segment was
// sent, not for a partial one, and the callers treat it as a sign of activity.
bool write_chunk(PcmWriter& writer, bool final, const EventSender& events) {
  bool sent = false;
  // 24000 samples at 48000 Hz. The minimum of 1 matters at a rate of 0, where a chunk of 0 would
  // keep the loop running forever.
  const std::size_t chunk = std::max<std::size_t>(1, static_cast<std::size_t>(writer.rate) * 500 / 1000);
  while (writer.pending.size() >= chunk || (final && !writer.pending.empty())) {
    const std::size_t n = std::min(chunk, writer.pending.size());
    std::vector<float> taken(writer.pending.begin(), writer.pending.begin() + static_cast<std::ptrdiff_t>(n));
    writer.pending.erase(writer.pending.begin(), writer.pending.begin() + static_cast<std::ptrdiff_t>(n));
    auto converted = audio::resample_to_16k(taken, writer.rate);
    // The chunk has already left pending, so a failed conversion skips it and the loop still
    // advances.
    if (!converted) continue;
    for (const float s : *converted) {
      writer.put_sample(pcm_sample(s));
      // NaN compares unequal to zero, so without this test it would set heard although it is
      // written as silence.
      if (!std::isnan(s)) {
        writer.peak = std::max(writer.peak, std::fabs(s));
        if (s != 0.0f) writer.heard = true;
      }
    }
    for (const auto& seg : detect_speech(writer.detector, *converted)) {
      send_speech_piece(writer, seg, events);
      sent = true;
    }
    if (const auto& open = writer.detector.open) {
      const std::int64_t length = open->end_ms - open->start_ms;
      // Keyed by the segment's start, so a new segment counts from 0. After a partial at 480 ms
      // the next is due from 880 ms, looked at once per chunk, and it carries the whole segment so
      // far.
      const std::int64_t already =
          writer.last_partial && writer.last_partial->first == open->start_ms ? writer.last_partial->second : 0;
      if (length - already >= kPartialStepMs) {
        CaptureEvent e;
        e.kind = CaptureEvent::Kind::PartialSpeech;
        e.speech = SpeechPiece{static_cast<std::uint8_t>(writer.source), open->samples,
                               open->start_ms + static_cast<std::int64_t>(writer.base_ms),
                               open->end_ms + static_cast<std::int64_t>(writer.base_ms)};
        (void)events.send(std::move(e));
        writer.last_partial = std::pair{open->start_ms, length};
      }
    }
  }
  if (final && writer.pending.empty()) {
    // The detector is closed only after the last chunk, so the end of the audio can still extend
    // the open segment.
    for (const auto& seg : finish_speech(writer.detector)) {
      send_speech_piece(writer, seg, events);
      sent = true;
    }
    (void)writer.flush();
  }
  return sent;
}

// ---- echo cancellation -----------------------------------------------------------------------

void flush_echo_canceller(EchoCanceller& ec, PcmWriter& mic) {
  // Without a processor cancel_echo holds nothing back, so there is nothing to hand over.
  if (!ec.processor) return;
  // The held microphone samples are passed on unprocessed so that they are not lost. They were
  // taken at ec.mic_rate, so callers must make sure that mic.rate still matches.
  mic.pending.insert(mic.pending.end(), ec.mic_pending.begin(), ec.mic_pending.end());
  ec.mic_pending.clear();
  ec.system_pending.clear();
  core::log::info(kLogTarget, "meeting: echo cancelled, delay {} ms, enhancement {} dB, realigned {} times",
                  optional_text(ec.processor->delay_ms()), optional_text(ec.processor->enhancement_db()), ec.realigned);
}

void cancel_echo(EchoCanceller& ec, std::span<const float> system_new, std::span<const float> mic_new, bool muted, PcmWriter& mic,
                 const PcmWriter* other) {
  // Everything this call moves into the microphone's pending, a flush's samples included, is muted
  // with it: a muted microphone never reaches the file.
  const std::size_t mark = mic.pending.size();
  if (other) {
    // After a change of the microphone's rate the held samples no longer fit its pending, so there
    // is no flush. When only the other side's rate changed they still fit and are flushed before
    // the rebuild.
    if (!ec.initialised || mic.rate != ec.mic_rate) {
      rebuild_canceller(ec, mic.rate, other->rate);
    } else if (other->rate != ec.system_rate) {
      flush_echo_canceller(ec, mic);
      rebuild_canceller(ec, mic.rate, other->rate);
    }
  } else if (ec.initialised) {
    if (mic.rate == ec.mic_rate) flush_echo_canceller(ec, mic);
    ec.reset();
  }

  if (!ec.processor) {
    mic.pending.insert(mic.pending.end(), mic_new.begin(), mic_new.end());
  } else {
    // Pairs 10 ms frames of both sides. Microphone frames without a partner stay in mic_pending,
    // so the microphone runs a little behind the other side.
    const std::size_t mf = ec.mic_frame.size();
    const std::size_t sf = ec.system_frame.size();
    ec.system_pending.insert(ec.system_pending.end(), system_new.begin(), system_new.end());
    ec.mic_pending.insert(ec.mic_pending.end(), mic_new.begin(), mic_new.end());
    const auto m = static_cast<std::int64_t>(ec.mic_pending.size() / mf);
    auto s = static_cast<std::int64_t>(ec.system_pending.size() / sf);
    // How many frames the microphone is ahead. From 2 to 15 is accepted; outside that the system
    // side is shifted towards a lead of 6, that is 60 ms.
    const std::int64_t lead = m - s;
    if (lead > 15) {
      // With m = 20 and s = 2 the lead is 18, so 12 frames of silence go in front; s becomes 14
      // and the lead 6.
      ec.system_pending.insert(ec.system_pending.begin(), static_cast<std::size_t>(lead - 6) * sf, 0.0f);
      ec.realigned += 1;
      s = m - 6;
    } else if (lead < 2) {
      // With m = 10 and s = 10 the 6 oldest system frames are dropped, leaving s = 4 and a lead of
      // 6. No more can go than there are, so the target may be reached only on a later call.
      const std::int64_t drop = std::min(s, 6 - lead);
      if (drop > 0) {
        ec.system_pending.erase(ec.system_pending.begin(), ec.system_pending.begin() + static_cast<std::ptrdiff_t>(drop) * static_cast<std::ptrdiff_t>(sf));
        ec.realigned += 1;
        s -= drop;
      }
    }
    const std::int64_t k_end = std::min(m, s);
    for (std::int64_t k = 0; k < k_end; ++k) {
      const auto so = static_cast<std::size_t>(k) * sf;
      const auto mo = static_cast<std::size_t>(k) * mf;
      std::copy_n(ec.system_pending.begin() + static_cast<std::ptrdiff_t>(so), sf, ec.system_frame.begin());
      std::copy_n(ec.mic_pending.begin() + static_cast<std::ptrdiff_t>(mo), mf, ec.mic_frame.begin());
      // The system frame goes in before the microphone frame it is to be removed from.
      const bool rendered = ec.processor->render(ec.system_frame);
      std::vector<float> frame = ec.mic_frame;
      // capture works in place and may have changed the frame before failing, so the untouched
      // copy is used. A frame comes out either way, which keeps the file's timing.
      if (!rendered || !ec.processor->capture(frame)) frame = ec.mic_frame;
      mic.pending.insert(mic.pending.end(), frame.begin(), frame.end());
    }
    if (k_end > 0) {
      ec.system_pending.erase(ec.system_pending.begin(), ec.system_pending.begin() + static_cast<std::ptrdiff_t>(k_end) * static_cast<std::ptrdiff_t>(sf));
      ec.mic_pending.erase(ec.mic_pending.begin(), ec.mic_pending.begin() + static_cast<std::ptrdiff_t>(k_end) * static_cast<std::ptrdiff_t>(mf));
    }
  }
  // Starts at mark, so sound that was already waiting from before this call stays audible.
  if (muted) std::fill(mic.pending.begin() + static_cast<std::ptrdiff_t>(mark), mic.pending.end(), 0.0f);
}

// ---- the other side --------------------------------------------------------------------------

audio::StreamResult open_process_tap(const std::shared_ptr<vorbellix::platform::AudioInput>& input) {
  // Together with the process id this gives each stream its own name. Relaxed order is enough, as
  // only the uniqueness of the number matters.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const auto pid = static_cast<long>(::getpid());
  using audio::CaptureError;
  // Asked for on each call, so reopening after a failure follows a default output that has changed
  // meanwhile.
  auto monitor = input->default_output_monitor();
  if (!monitor) return std::unexpected(CaptureError{CaptureError::Kind::Other, monitor.error().message()});
  auto config = VX_TRY(audio::input_stream_format(*input, monitor->first));
  auto stream = audio::build_input_stream(input, monitor->first, config, fmt::format("Vorbellix meeting {}.{}", pid, n));
  if (!stream) return stream;
  core::log::debug(kLogTarget, "meeting: the other side is recorded from pulse:{}", monitor->second);
  return stream;
}

// ---- the capture thread ----------------------------------------------------------------------

namespace {

using Steady = std::chrono::steady_clock;

// One recording from opening the streams to the Ended event, run on the calling thread. loop()
// leaves on a stop, drain() writes what the streams and canceller still hold, and finish() evens
// up and closes the files; drain() must come before finish(), as closing a writer discards its
// pending.
class CaptureRun {
 public:
  explicit CaptureRun(CaptureConfig& c) : c_(c) {}

  void run() {
    const auto& input = c_.input;
    auto mic = audio::open_input_device(input, c_.input_device);
    if (mic) {
      if (auto started = audio::start_input_stream(**mic); !started) mic = std::unexpected(started.error());
    }
    if (!mic) {
      // The microphone is required, so the run ends here, with the error in the reply and no Ended
      // event. The other side is optional and merely logs a warning.
      c_.reply.set_value(CaptureReply{false, false, audio::fmt_capture_error(mic.error())});
      return;
    }
    mic_ = std::move(*mic);
    if (c_.capture_other_side) {
      auto tap = open_process_tap(input);
      if (!tap) {
        core::log::warn(kLogTarget, "meeting: the other side cannot be captured: {}", audio::fmt_capture_error(tap.error()));
      } else if (auto started = audio::start_input_stream(**tap); !started) {
        core::log::warn(kLogTarget, "meeting: the other side will not start: {}", audio::fmt_capture_error(started.error()));
      } else {
        other_ = std::move(*tap);
      }
    }
    // Sent before the files are opened, so it speaks for the streams alone; a mic.pcm that cannot
    // be opened shows up later as an Ended event.
    c_.reply.set_value(CaptureReply{true, other_ != nullptr, {}});

    const fs::path folder = c_.folder;
    // Audio from an earlier run is continued. Both writers get this length as padding target and
    // the same base, so system.pcm is filled up to where mic.pcm goes on and their speech times
    // agree.
    const std::int64_t existing_ms = pcm_file_ms(folder / "mic.pcm");
    const auto base = static_cast<std::uint64_t>(existing_ms) + c_.timeline_offset_ms;
    auto mic_writer = open_pcm_writer(folder, Source::Microphone, mic_->config().sample_rate, existing_ms, base,
                                      c_.vad_sensitivity, c_.voice_model);
    StopReason own = StopReason::MicLost;
    if (mic_writer) {
      mic_w_ = std::move(*mic_writer);
      if (other_) {
        auto w = open_pcm_writer(folder, Source::OtherSide, other_->config().sample_rate, existing_ms, base, c_.vad_sensitivity,
                                 c_.voice_model);
        if (w) other_w_ = std::move(*w);
        else core::log::warn(kLogTarget, "meeting: system.pcm cannot be written: {}", w.error().message());
      }
      own = loop();
      drain();
    }
    finish(folder, own);
  }

 private:
  // Counts from the start of loop(), so audio recorded by earlier runs does not use up max_length.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(c_.timing.clock->steady() - start_);
  }
  void notice(CaptureNotice n) {
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::Notice;
    e.notice = n;
    (void)c_.events.send(std::move(e));
  }

  // Every 100 ms until a stop: the streams' samples into the files, then the notices that are due. A
  // stop request ends the pause at once.
  StopReason loop() {
    start_ = c_.timing.clock->steady();
    last_activity_ = last_levels_ = last_flush_ = last_retry_ = start_;
    // Up to 30 minutes the warning comes 2 minutes ahead, for longer limits 5.
    lead_ = c_.max_length <= std::chrono::seconds(1800) ? std::chrono::seconds(120) : std::chrono::seconds(300);
    for (;;) {
      pause(std::chrono::milliseconds(100));
      if (c_.stop->load()) return StopReason::User;
      const auto now = c_.timing.clock->steady();
      // Emptied on each tick, because cancel_echo expects only new samples and the other side may
      // add none this time.
      system_new_.clear();
      mic_new_.clear();

      if (mic_->error_flag() && !reopen_mic()) {
        notice({CaptureNotice::Kind::MicLost});
        return StopReason::MicLost;
      }
      if (other_ && other_w_) take_other_side(now);
      take_mic(now);
      send_levels_and_flush(now);

      // Read afresh on each tick, since the extension can grow while the recording runs.
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(c_.max_length) +
                         std::chrono::milliseconds(c_.control->extension_ms.load(std::memory_order_acquire));
      const auto el = elapsed();
      if (el >= limit) return StopReason::MaxLength;
      warn_ending_soon(el, limit);
      watch_silence(now);
      announce_hours(el, now);
    }
  }

  void pause(std::chrono::milliseconds d) {
    // A supplied sleep replaces waiting on the stop flag; loop() checks the flag after either.
    if (c_.timing.sleep) return c_.timing.sleep(d);
    (void)c_.stop->wait_for(d);
  }

  // False when the microphone cannot be opened again.
  bool reopen_mic() {
    auto reopened = audio::open_input_device(c_.input, c_.input_device);
    if (reopened) {
      if (auto started = audio::start_input_stream(**reopened); !started) reopened = std::unexpected(started.error());
    }
    if (!reopened) return false;
    const std::uint32_t rate = (*reopened)->config().sample_rate;
    // pending can hold one rate only. Its full half-second chunks are written at the old rate and
    // the rest is dropped before the new rate applies; cancel_echo notices the change by itself.
    if (rate != mic_w_.rate) {
      (void)write_chunk(mic_w_, false, c_.events);
      mic_w_.pending.clear();
      mic_w_.rate = rate;
    }
    mic_ = std::move(*reopened);
    return true;
  }

  // A failed stream is opened again at most every 3 s; the file keeps pace with the clock through
  // silences of the stream.
  void take_other_side(Steady::time_point now) {
    if (other_->error_flag() && now - last_retry_ >= std::chrono::seconds(3)) {
      // Set before the attempt, so failed attempts are spaced by 3 s too.
      last_retry_ = now;
      auto reopened = open_process_tap(c_.input);
      if (reopened) {
        if (auto started = audio::start_input_stream(**reopened); !started) reopened = std::unexpected(started.error());
      }
      if (!reopened) {
        core::log::warn(kLogTarget, "meeting: the other side's stream failed: {}", audio::fmt_capture_error(reopened.error()));
      } else {
        core::log::info(kLogTarget, "meeting: the other side's stream failed and was reopened");
        (void)write_chunk(*other_w_, false, c_.events);
        other_w_->pending.clear();
        const std::uint32_t rate = (*reopened)->config().sample_rate;
        if (rate != other_w_->rate && other_w_->rate != 0) {
          // The counter is in samples of the stream's rate and is rescaled to stand for the same
          // time: 480000 at 48000 Hz, 10 s, becomes 441000 at 44100 Hz.
          other_w_->sample_counter = other_w_->sample_counter * rate / other_w_->rate;
          other_w_->rate = rate;
        }
        other_ = std::move(*reopened);
      }
    }
    const std::size_t got = audio::read_ring_buffer(*other_, other_w_->pending);
    // The new samples are the last got entries of pending. They are copied for the canceller now,
    // before write_chunk takes them away; silence filled in below is not passed on to it.
    system_new_.assign(other_w_->pending.end() - static_cast<std::ptrdiff_t>(got), other_w_->pending.end());
    other_w_->sample_counter += got;
    if (got == 0) {
      const auto expected = static_cast<std::uint64_t>(std::chrono::duration<double>(elapsed()).count() * other_w_->rate);
      // At 48000 Hz and 10 s, 480000 samples are due. With 460000 counted the shortfall of 20000
      // exceeds the allowed 14400 (300 ms), so 20000 zeros are added. This runs only when nothing
      // arrived, so no silence is put into a live stream.
      if (expected > other_w_->sample_counter + static_cast<std::uint64_t>(other_w_->rate) * 300 / 1000) {
        other_w_->pending.insert(other_w_->pending.end(), expected - other_w_->sample_counter, 0.0f);
        other_w_->sample_counter = expected;
      }
    }
    if (write_chunk(*other_w_, false, c_.events)) last_activity_ = now;
    // heard stays false as long as the output delivers nothing but zeros; the notice goes out once
    // per run.
    if (!system_silent_sent_ && !other_w_->heard && elapsed() > std::chrono::seconds(45)) {
      notice({CaptureNotice::Kind::SystemSilent});
      system_silent_sent_ = true;
    }
  }

  void take_mic(Steady::time_point now) {
    (void)audio::read_ring_buffer(*mic_, mic_new_);
    // The microphone reaches its writer through the canceller alone, which also applies the mute.
    // Without a second writer it gets null and passes the samples straight on.
    cancel_echo(ec_, system_new_, mic_new_, c_.mute->load(std::memory_order_acquire), mic_w_, other_w_ ? &*other_w_ : nullptr);
    if (write_chunk(mic_w_, false, c_.events)) last_activity_ = now;
  }

  void send_levels_and_flush(Steady::time_point now) {
    if (now - last_levels_ >= std::chrono::milliseconds(250)) {
      CaptureNotice n{CaptureNotice::Kind::Levels};
      n.mic = mic_w_.peak;
      n.system = other_w_ ? other_w_->peak : 0.0f;
      notice(n);
      // Each levels notice carries the peak since the one before. It comes from samples after
      // muting, so a muted microphone settles at 0.
      mic_w_.peak = 0.0f;
      if (other_w_) other_w_->peak = 0.0f;
      last_levels_ = now;
    }
    // Limits how long samples sit in the writers' buffers, where a crash would lose them.
    if (now - last_flush_ >= std::chrono::seconds(1)) {
      (void)mic_w_.flush();
      if (other_w_) (void)other_w_->flush();
      last_flush_ = now;
    }
  }

  // Once per limit (an extension makes a new one), when the lead before it begins.
  void warn_ending_soon(std::chrono::milliseconds el, std::chrono::milliseconds limit) {
    // With a limit of 30 minutes this fires at 28; an extension of 10 makes the limit 40, which
    // differs from warned_, so it fires again at 38.
    if ((!warned_ || *warned_ != limit) && el + lead_ >= limit) {
      const auto remaining = limit - el;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
      CaptureNotice n{CaptureNotice::Kind::EndingSoon};
      // Rounded up to full minutes: 119 s left is announced as 2.
      n.minutes = static_cast<std::uint32_t>((secs + 59) / 60);
      notice(n);
      warned_ = limit;
    }
  }

  void watch_silence(Steady::time_point now) {
    // Read and cleared in one step, so activity signalled in between is not lost.
    const bool active = c_.control->activity.exchange(false, std::memory_order_acq_rel);
    if (active) last_activity_ = now;
    // After the notice only this activity flag arms it again; speech found by the recorder moves
    // last_activity_ but does not do so by itself.
    if (active || !silence_sent_) {
      if (now - last_activity_ >= c_.silence_limit) {
        if (!silence_sent_) notice({CaptureNotice::Kind::Silence});
        silence_sent_ = true;
      } else {
        silence_sent_ = false;
      }
    }
  }

  void announce_hours(std::chrono::milliseconds el, Steady::time_point now) {
    if (el >= next_hour_) {
      CaptureNotice n{CaptureNotice::Kind::StillTakingNotes};
      // Tells whether speech or signalled activity occurred within the last 3 minutes.
      n.recently_active = now - last_activity_ < std::chrono::seconds(180);
      n.hours = hour_;
      notice(n);
      hour_ += 1;
      next_hour_ = std::chrono::hours(hour_);
    }
  }

  // Takes the samples that arrived since the last tick and writes everything with final set, which
  // also closes the open segments.
  void drain() {
    system_new_.clear();
    mic_new_.clear();
    if (other_ && other_w_) {
      const std::size_t got = audio::read_ring_buffer(*other_, other_w_->pending);
      system_new_.assign(other_w_->pending.end() - static_cast<std::ptrdiff_t>(got), other_w_->pending.end());
      (void)write_chunk(*other_w_, true, c_.events);
    }
    (void)audio::read_ring_buffer(*mic_, mic_new_);
    cancel_echo(ec_, system_new_, mic_new_, c_.mute->load(std::memory_order_acquire), mic_w_, other_w_ ? &*other_w_ : nullptr);
    // This flush happens outside cancel_echo, so its samples have to be muted separately.
    const std::size_t mark = mic_w_.pending.size();
    flush_echo_canceller(ec_, mic_w_);
    if (c_.mute->load(std::memory_order_acquire)) {
      std::fill(mic_w_.pending.begin() + static_cast<std::ptrdiff_t>(mark), mic_w_.pending.end(), 0.0f);
    }
    (void)write_chunk(mic_w_, true, c_.events);
  }

  void finish(const fs::path& folder, StopReason own) {
    // Closed first, since system.pcm is measured and padded through a second writer below and must
    // already hold its buffered samples.
    if (other_w_) other_w_->close();
    // system.pcm ends as long as mic.pcm, so both files keep one timeline.
    std::error_code exists_error;
    if (mic_w_.is_open()) (void)mic_w_.flush();
    // Opening a writer would create the file, so a meeting without a recorded other side is left
    // with mic.pcm alone.
    if (fs::exists(folder / "system.pcm", exists_error)) {
      const std::int64_t mic_ms = pcm_file_ms(folder / "mic.pcm");
      // Opened just for its padding up to mic_ms and closed again. This also covers a system.pcm
      // left by an earlier run when this one had no other side.
      auto pad = open_pcm_writer(folder, Source::OtherSide, kFileRate, mic_ms, static_cast<std::uint64_t>(mic_ms), c_.vad_sensitivity, {});
      if (pad) pad->close();
      // Each source's chunks round up to whole 16 kHz samples on their own, so the two files can
      // still differ by less than a millisecond: the shorter one gets the missing samples of silence.
      if (mic_w_.is_open()) even_up_files(folder);
    }
    ec_.reset();
    mic_w_.close();
    other_w_.reset();
    mic_.reset();
    other_.reset();
    StopReason reason = own;
    {
      std::lock_guard l(c_.stop_reason->m);
      // A reason stored by whoever asked for the stop takes precedence over the one the loop
      // found.
      if (c_.stop_reason->reason) reason = *c_.stop_reason->reason;
    }
    // Sent after both files are closed, so a receiver finds them complete.
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::Ended;
    e.reason = reason;
    (void)c_.events.send(std::move(e));
    c_.events.release();
  }

  // A reference, so the configuration must outlive the run.
  CaptureConfig& c_;
  std::unique_ptr<audio::CaptureStream> mic_, other_;
  PcmWriter mic_w_;
  std::optional<PcmWriter> other_w_;
  EchoCanceller ec_;
  // Raw samples of the current tick, each at its own stream's rate.
  std::vector<float> system_new_, mic_new_;
  Steady::time_point start_, last_activity_, last_levels_, last_flush_, last_retry_;
  // What the loop's notices remember: the hour the next "still taking notes" names, the limit the
  // last "ending soon" was for and how long before a limit it comes, whether silence is announced.
  std::uint64_t hour_ = 1;
  std::chrono::hours next_hour_{1};
  std::optional<std::chrono::milliseconds> warned_;
  std::chrono::seconds lead_{120};
  bool silence_sent_ = false, system_silent_sent_ = false;
};

}  // namespace

// Takes the configuration by value, which keeps it alive on this stack for the reference
// CaptureRun holds.
void run_capture(CaptureConfig config) {
  CaptureRun run(config);
  run.run();
}

void capture_thread_main(CaptureConfig config) { run_capture(std::move(config)); }

}  // namespace vorbellix::meeting::record
