// The live transcript's loop: capture events in, one decode at a time, lines and previews out.
#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/try.hpp"
#include "dictionary/echo.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/stages.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::live {

// ---- capture events -------------------------------------------------------------------------

namespace {

// A level that is NaN or infinite is sent as null, because JSON has no number for it.
core::json::OrderedJson live_level_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

core::json::OrderedJson live_kind_object(std::string_view kind) {
  core::json::OrderedJson j = core::json::OrderedJson::object();
  j["kind"] = std::string(kind);
  return j;
}

}  // namespace

// Finished speech is queued as a job and partial speech is parked per source. `ended` is written
// only by an Ended event, and notices go to whichever of the two callbacks is set. It runs on the
// loop thread through take, so the state needs no lock.
void handle_capture_event(LiveState& state, record::CaptureEvent event, std::optional<record::StopReason>& ended,
                          const std::function<void(core::json::OrderedJson)>& notice) {
  switch (event.kind) {
    case record::CaptureEvent::Kind::Speech: {
      // Any source other than 0 is folded to 1, which keeps the index inside the two line states.
      const std::uint8_t source = event.speech.source == 0 ? 0 : 1;
      LineState& s = state.line_states[source];
      // Holds the latest start, not the end, of a finished stretch and never moves back: after
      // 5000, a finished stretch starting at 3000 leaves it at 5000.
      s.finished_until = std::max(s.finished_until.value_or(event.speech.start_ms), event.speech.start_ms);
      // The finished stretch replaces a waiting preview that starts no later than it does. One
      // that starts later belongs to newer speech and stays.
      if (s.pending_partial && s.pending_partial->start_ms <= event.speech.start_ms) s.pending_partial.reset();
      // Has to come before the push below, which moves the samples away.
      if (source == 1) send_stretch_for_labels(state, event.speech.samples, event.speech.start_ms, event.speech.end_ms);
      state.jobs.push_back({std::move(event.speech.samples), event.speech.start_ms, event.speech.end_ms, state.clock->steady(), source, {}});
      return;
    }
    case record::CaptureEvent::Kind::PartialSpeech: {
      const std::uint8_t source = event.speech.source == 0 ? 0 : 1;
      LineState& s = state.line_states[source];
      // A partial can arrive after its stretch has finished. With finished_until at 5000, a start
      // of 5000 is dropped and 5001 is kept.
      if (s.finished_until && event.speech.start_ms <= *s.finished_until) return;
      // Overwrites a partial that was still waiting, so at most one preview per source is pending
      // and it has the newest audio.
      s.pending_partial = PendingPartial{std::move(event.speech.samples), event.speech.start_ms, event.speech.end_ms};
      return;
    }
    case record::CaptureEvent::Kind::Ended: ended = event.reason; return;
    // The only kind that leaves the switch by break; the code below relies on event.notice being
    // the part in use.
    case record::CaptureEvent::Kind::Notice: break;
  }
  const record::CaptureNotice& n = event.notice;
  // Thirty seconds from now in the clock's milliseconds, used by the two prompts that carry a
  // deadline.
  const std::int64_t deadline = state.clock->now_ms() + 30'000;
  switch (n.kind) {
    case record::CaptureNotice::Kind::Levels: {
      auto j = live_kind_object("levels");
      j["mic"] = live_level_json(n.mic);
      j["system"] = live_level_json(n.system);
      if (notice) notice(std::move(j));
      return;
    }
    case record::CaptureNotice::Kind::SystemSilent:
      core::log::warn(session::kLogTarget, "meeting {}: not one sample from the other side yet — System Audio Recording may be off for Vorbellix",
                      state.meeting_id);
      if (notice) notice(live_kind_object("system_silent"));
      return;
    case record::CaptureNotice::Kind::MicLost:
      if (notice) notice(live_kind_object("mic_lost"));
      return;
    case record::CaptureNotice::Kind::EndingSoon:
      if (state.ask_prompt) state.ask_prompt(session::prompt::EndingSoon{n.minutes});
      return;
    case record::CaptureNotice::Kind::Silence:
      if (state.ask_prompt) state.ask_prompt(session::prompt::StillGoing{deadline});
      return;
    case record::CaptureNotice::Kind::StillTakingNotes: {
      // Recent activity suppresses this prompt altogether.
      if (n.recently_active) return;
      // Clamped before the narrowing cast, so a huge count becomes the largest 32-bit value
      // instead of wrapping to a small one.
      const auto hours = static_cast<std::uint32_t>(std::min<std::uint64_t>(n.hours, std::numeric_limits<std::uint32_t>::max()));
      if (state.ask_prompt) state.ask_prompt(session::prompt::StillTakingNotes{hours, deadline});
      return;
    }
  }
}

// ---- previews -------------------------------------------------------------------------------

bool is_cjk(char32_t c) {
  // Covers kana, Han ideographs and halfwidth katakana. Hangul syllables lie outside these ranges,
  // so Korean text is split at its spaces like Latin text.
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F);
}

// Text without spaces would otherwise be one ever-changing token, so each CJK character counts as
// its own. "ok 東京 go" gives "ok", "東", "京", "go".
std::vector<std::string> preview_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = text::decode_at(text, i);
    const std::string_view bytes = text.substr(i, ch.len);
    // Moves on by at least one byte, so a decoded length of zero cannot keep the loop in place.
    i += std::max<std::size_t>(ch.len, 1);
    if (text::is_white_space(ch.cp) || is_cjk(ch.cp)) {
      if (!current.empty()) out.push_back(std::exchange(current, {}));
      if (is_cjk(ch.cp)) out.emplace_back(bytes);
      continue;
    }
    current += bytes;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

namespace {

bool live_starts_cjk(const std::string& token) { return !token.empty() && is_cjk(text::decode_at(token, 0).cp); }

}  // namespace

// Puts a space between neighbours unless both begin with a CJK character: "ok", "東", "京" becomes
// "ok 東京". The original spacing is not restored, so "ok東" comes back as "ok 東".
std::string join_tokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0 && !(live_starts_cjk(tokens[i]) && live_starts_cjk(tokens[i - 1]))) out += ' ';
    out += tokens[i];
  }
  return out;
}

// A token settles once two hypotheses in a row for the same window agree on everything up to and
// including it. After "we need to", the hypothesis "we need two more" settles "we need" and shows
// the whole new text. Settled tokens are not withdrawn while the window lasts.
std::optional<LinePreview> agree_hypothesis(LiveState& state, const HypothesisResult& r) {
  LineState& s = state.line_states[r.source == 0 ? 0 : 1];
  const std::int64_t length = r.end_ms - r.start_ms;
  // Recorded before the early returns, so a decode that gave no text still counts when
  // live_eligible decides whether the same start may be decoded again.
  s.last_hypothesis = LastHypothesis{r.start_ms, length, r.took, state.clock->steady()};
  if (state.sink) state.sink->timing(TimingStage::Preview, static_cast<std::uint64_t>(std::max<std::int64_t>(0, length)), r.took);
  // A failed or empty preview leaves the earlier tokens alone, so the next hypothesis is compared
  // with the last one that had text.
  if (!r.text || r.text->empty()) return std::nullopt;
  // The finished stretch may have arrived while this preview was being decoded, and then the
  // preview is out of date.
  if (s.finished_until && r.start_ms <= *s.finished_until) return std::nullopt;
  // A different start means different audio, so agreement with the old tokens would mean nothing.
  if (s.window_start != r.start_ms) {
    s.previous_tokens.clear();
    s.settled_tokens.clear();
    s.window_start = r.start_ms;
  }
  const auto n_tokens = preview_tokens(*r.text);
  // Comparison uses normalised tokens while the original spelling is what gets shown. One output
  // per input keeps the indices of N and n_tokens interchangeable.
  auto norm = [](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& t : v) out.push_back(dictionary::echo::normalise_for_compare(t));
    return out;
  };
  const auto N = norm(n_tokens), P = norm(s.previous_tokens), C = norm(s.settled_tokens);
  const std::size_t n = N.size();
  std::size_t c = C.size();
  std::size_t a = 0;
  while (a < n && a < P.size() && N[a] == P[a]) ++a;
  std::size_t tail = 0;
  // The length test must come first, because std::equal reads as many elements from N as C holds.
  if (n >= c && std::equal(C.begin(), C.end(), N.begin())) {
    // Only the tokens from c up to a are added. An agreement shorter than the settled text changes
    // nothing.
    if (a > c) {
      s.settled_tokens.insert(s.settled_tokens.end(), n_tokens.begin() + static_cast<std::ptrdiff_t>(c),
                              n_tokens.begin() + static_cast<std::ptrdiff_t>(a));
      c = a;
    }
    tail = c;
  } else {
    // The new hypothesis contradicts the settled text, which stays, so only the point where its
    // remainder continues is needed. Without a better match below, that is simply the settled
    // length, capped at n.
    tail = std::min(c, n);
    if (c > 0) {
      const std::string& last = C.back();
      // Looks for the last settled token near its old place, from the right. With "we need to"
      // settled and "so we need to go" new, c is 3 and the search runs from index 4 to 0; "to" is
      // found at 3, the tail starts at 4 and "we need to go" is shown. The indices are signed
      // because hi is -1 when there are no tokens, which skips the loop.
      const std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(std::min(c + 3, n)) - 1;
      const std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(c >= 3 ? c - 3 : 0);
      for (std::ptrdiff_t i = hi; i >= lo; --i) {
        if (N[static_cast<std::size_t>(i)] == last) {
          tail = static_cast<std::size_t>(i) + 1;
          break;
        }
      }
    }
  }
  // Replaced even after a contradiction, so the next round compares with the newest hypothesis.
  s.previous_tokens = n_tokens;
  std::vector<std::string> shown = s.settled_tokens;
  shown.insert(shown.end(), n_tokens.begin() + static_cast<std::ptrdiff_t>(tail), n_tokens.end());
  return LinePreview{state.meeting_id, r.source == 0 ? store::SegmentSource::Mic : store::SegmentSource::System, r.start_ms, r.end_ms,
                     join_tokens(shown), join_tokens(s.settled_tokens)};
}

// ---- choosing what to decode ----------------------------------------------------------------

std::optional<std::int64_t> redecode_after_ms(std::int64_t took_ms) {
  // No value means no further preview of the same start: live_eligible refuses it until a partial
  // with another start or a finished stretch arrives.
  if (took_ms > 1000) return std::nullopt;
  // The result is how much new audio must gather before another preview. Up to 300 ms of decoding
  // gives the floor of 400, 301 gives 1204 and 1000 gives 4000, so a slow engine is asked less
  // often.
  std::int64_t w = took_ms > 300 ? took_ms * 4 : took_ms;
  if (w <= 400) w = 400;
  return w;
}

namespace {

// Truncates toward zero, so 1000.9 ms counts as 1000 and still passes the limit in
// redecode_after_ms.
std::int64_t live_whole_ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A finished stretch can be decoded at once, and so can a partial whose start has not been
// previewed last. A partial with the same start has to have grown first.
bool live_eligible(const SourceChoice& s) {
  if (s.has_final) return true;
  if (!s.has_pending || !s.pending_start || !s.pending_end) return false;
  if (!s.last || s.last->start_ms != *s.pending_start) return true;
  const auto w = redecode_after_ms(live_whole_ms(s.last->took));
  if (!w) return false;
  // Measures growth from the end of the audio last decoded. If that began at 2000, was 3000 long
  // and took 350 ms, the wait is 1400 and the partial must reach 6400.
  return *s.pending_end - (s.last->start_ms + s.last->length_ms) >= *w;
}

}  // namespace

// When both sides can go, the one whose last decode finished longer ago does, so a busy side
// cannot starve the other. A side that has finished none goes first, and ties go to the mic. A
// finished stretch on one side gets no precedence over a preview on the other.
std::optional<std::uint8_t> choose_source(const SourceChoice& mic, const SourceChoice& other) {
  const bool m = live_eligible(mic), o = live_eligible(other);
  if (m && o) {
    if (!mic.last_finished) return 0;
    if (!other.last_finished) return 1;
    return *other.last_finished < *mic.last_finished ? 1 : 0;
  }
  if (m) return 0;
  if (o) return 1;
  return std::nullopt;
}

// ---- the loop -------------------------------------------------------------------------------

namespace {

// Says how one piece ended. With `split` set, `outcome` stays at its default and `turns` holds one
// entry for each of the split's turns, in the same order.
struct LiveDecodeDone {
  std::uint8_t source = 0;
  bool preview = false;
  std::int64_t start_ms = 0, end_ms = 0;
  live::LineOutcome outcome;
  std::chrono::nanoseconds took{0};
  // A split job: its line and one outcome per turn.
  std::optional<SplitJob> split;
  std::vector<live::LineOutcome> turns;
};

// The turns of a split job, decoded one after another; the last answer sends the whole.
struct LiveSplitRun : std::enable_shared_from_this<LiveSplitRun> {
  LiveDecoder decoder;
  DecodeRequest base;
  SplitJob job;
  std::vector<live::LineOutcome> outcomes;
  std::function<void(SplitJob, std::vector<live::LineOutcome>)> done;

  // The number of outcomes is also the index of the next turn. Failed turns are stored too, so
  // outcomes and job.turns stay aligned.
  void next() {
    const std::size_t i = outcomes.size();
    if (i == job.turns.size()) return done(std::move(job), std::move(outcomes));
    // Each turn gets a fresh copy of the base request with only the audio replaced, so source,
    // terms and statistics are the same throughout.
    DecodeRequest req = base;
    const LabelledTurn& turn = job.turns[i];
    req.audio = {turn.samples, turn.start_ms, turn.end_ms};
    // The callback's own reference keeps the run alive between turns, since run_piece lets go of
    // its pointer after starting the first.
    decoder(req, [self = shared_from_this()](live::LineOutcome o) {
      self->outcomes.push_back(std::move(o));
      self->next();
    });
  }
};
struct LiveCaptureClosed {};
// Carries nothing: its arrival ends the blocking pop, and the loop then drains the label results.
struct LiveWake {};
using LiveInbound = std::variant<record::CaptureEvent, LiveDecodeDone, LiveCaptureClosed, LiveWake>;

// The one meeting point between the loop and other threads. Producers share ownership, so a late
// decode callback still has a queue to push to. Items come out in the order they went in.
struct LiveInbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<LiveInbound> items;
  // The lock is released before notifying, so the woken thread does not run straight into a held
  // mutex.
  void push(LiveInbound item) {
    {
      std::lock_guard l(m);
      items.push_back(std::move(item));
    }
    cv.notify_all();
  }
  // Only a snapshot, as another thread may push right after it returns.
  bool pending() {
    std::lock_guard l(m);
    return !items.empty();
  }
  // Without `wait` an empty queue gives nothing at once. With it the call sleeps until an item is
  // there, and the predicate guards against spurious wakeups.
  std::optional<LiveInbound> pop(bool wait) {
    std::unique_lock l(m);
    if (wait) cv.wait(l, [&] { return !items.empty(); });
    if (items.empty()) return std::nullopt;
    LiveInbound v = std::move(items.front());
    items.pop_front();
    return v;
  }
};

// One run of the live loop. Capture events and finished decodes arrive through one inbox; the loop
// starts the next decode whenever none runs and ends once the recorder has closed and every
// stretch is written.
class LiveRun {
 public:
  LiveRun(LivePipelineConfig config, record::EventReceiver events) : config_(std::move(config)) {
    st_.meeting_id = config_.meeting_id;
    st_.sink = config_.sink;
    st_.db = config_.db;
    st_.clock = config_.clock;
    st_.call_speakers = config_.call_speakers;
    st_.ask_prompt = config_.ask_prompt;
    // The thread holds the inbox and the receiver but not the LiveRun, so st_ is not touched from
    // here.
    forwarder_ = std::jthread([inbox = inbox_, rx = std::move(events)]() mutable {
      while (auto e = rx.recv()) inbox->push(std::move(*e));
      // Queued behind the last event, so the loop has handled every event before it sees the
      // recorder as closed.
      inbox->push(LiveCaptureClosed{});
    });
  }

  session::LiveOutcome run() {
    if (config_.warm) config_.warm();
    // Held weakly, so that a wake which comes after the run does nothing and does not keep the
    // inbox alive.
    st_.wake = [weak = std::weak_ptr<LiveInbox>(inbox_)] {
      if (auto box = weak.lock()) box->push(LiveWake{});
    };
    LiveLabelsThread labels;
    if (config_.speaker_tracker) labels.start(st_, std::move(*config_.speaker_tracker));
    for (;;) {
      while (auto item = inbox_->pop(false)) take(std::move(*item));
      drain_label_results(st_);
      if (config_.each_turn) config_.each_turn(st_);
      // Goes round again without sleeping: a dropped piece leaves running_ false, so the next one
      // can be tried at once, and a decoder that answered immediately has already queued its
      // result.
      if (!running_ && start_decode()) continue;
      // The last stretches' labels are still awaited, so that their lines are labelled and remembered.
      if (closed_ && !running_ && st_.jobs.empty() && !labels_outstanding(st_)) break;
      // Called only when nothing is queued. An item that arrives in the meantime is not lost,
      // since the pop below finds it.
      if (config_.idle && !inbox_->pending()) config_.idle();
      // There is no timeout, so whatever changes state the loop depends on from another thread
      // must also push an item, if only a LiveWake.
      if (auto item = inbox_->pop(true)) take(std::move(*item));
    }
    // Returns promptly, because closed_ is only set by the last thing the forwarder pushes.
    forwarder_.join();

    session::LiveOutcome out;
    out.voices = labels.finish(st_);
    // If the recorder closed without an Ended event, the outcome keeps its default reason.
    if (ended_) out.reason = *ended_;
    out.failure = st_.first_error;
    return out;
  }

 private:
  // Each failure is logged, but only the first is reported to the sink and kept as the run's
  // failure, so a broken engine does not raise a notice per line.
  void note_failure(const std::string& error) {
    core::log::warn(kLiveLogTarget, "meeting {}: a line could not be transcribed: {}", st_.meeting_id, error);
    if (!st_.first_error) {
      st_.first_error = error;
      st_.sink->report_transcription_failure(error);
    }
  }

  void handle_done(LiveDecodeDone d) {
    // Cleared before any of the returns below; otherwise the loop would neither start another
    // decode nor end.
    running_ = false;
    const auto now = st_.clock->steady();
    // Previews and failures count as well, since choose_source shares out engine time and not
    // successful lines.
    last_finished_[d.source] = now;
    const auto audio_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.end_ms - d.start_ms));
    if (d.split) {
      st_.sink->timing(TimingStage::Split, audio_ms, d.took);
      std::vector<std::optional<std::string>> texts, languages;
      // Adds one entry per turn even when a turn failed or had no text, because replace_split_line
      // gets these lists beside the turns. Only an error is noted as a failure.
      for (auto& o : d.turns) {
        if (!o) note_failure(o.error());
        texts.push_back(o && *o ? std::optional<std::string>((*o)->text) : std::nullopt);
        languages.push_back(o && *o ? (*o)->language : std::nullopt);
      }
      const auto rows = replace_split_line(st_, to_text_dictionary(st_.sink->dictionary_settings()), *d.split, texts, languages);
      // Needs the rows returned just above, so the two calls cannot be swapped.
      rekey_split_turns(st_, d.split->turns, rows);
      return;
    }
    if (d.preview) {
      HypothesisResult r{d.source, d.start_ms, d.end_ms, std::nullopt, d.took};
      // A failed preview is not reported: it goes on without text, so its timing is recorded and
      // no preview is sent.
      if (d.outcome && *d.outcome) r.text = (*d.outcome)->text;
      if (auto p = agree_hypothesis(st_, r)) st_.sink->preview(*p);
      return;
    }
    st_.sink->timing(TimingStage::Decode, audio_ms, d.took);
    // There are two ways to have no line: an error, or a successful decode with nothing in it.
    // Both let go of the label awaited for the other side, but only the error is a failure.
    if (!d.outcome || !*d.outcome) {
      if (d.source == 1) discard_pending_label(st_, d.start_ms);
      if (!d.outcome) note_failure(d.outcome.error());
      return;
    }
    const live::TranscribedLine& got = **d.outcome;
    // With a fixed language there is nothing to watch for, so the sink is not told.
    if (!config_.fixed_language) st_.sink->line_transcribed(got.language, got.text);
    LiveLine line{d.source, std::nullopt, got.language, got.text, d.start_ms, d.end_ms};
    if (d.source == 1) {
      line.speaker = live::window_name_for_span(st_.call_speakers.get(), d.start_ms, d.end_ms);
      // Without a name from the call window, the line takes the last labelled line's speaker if it
      // starts at most 1000 ms after that line's end. After an end at 12000, a start of 13000
      // inherits and 13001 does not.
      if (!line.speaker && st_.last_labelled_line && d.start_ms <= st_.last_labelled_line->end_ms + 1000)
        line.speaker = st_.last_labelled_line->speaker;
    }
    const auto dict = to_text_dictionary(st_.sink->dictionary_settings());
    const auto [stored, id] = persist_live_line(st_, dict, line);
    if (d.source == 1) {
      if (stored) {
        // The start time is the handle for a label still to come: label results carry it, and
        // discard_pending_label takes it too. "Them" stands in when no speaker was found.
        note_labelled_line(st_, d.start_ms, id, line.speaker.value_or("Them"));
      } else {
        discard_pending_label(st_, d.start_ms);
      }
    }
    if (!stored) return;
    st_.sink->line_written(d.source == 1, d.start_ms, d.end_ms, st_.jobs.size());
    // An empty preview for the same source and span follows the stored line, so that the stretch's
    // last guess is not left as the latest preview.
    st_.sink->preview(LinePreview{st_.meeting_id, d.source == 0 ? store::SegmentSource::Mic : store::SegmentSource::System, d.start_ms,
                                  d.end_ms, "", ""});
  }

  // A LiveWake matches no branch on purpose, since waking the loop was its whole effect.
  void take(LiveInbound item) {
    if (auto* e = std::get_if<record::CaptureEvent>(&item)) {
      handle_capture_event(st_, std::move(*e), ended_, config_.notice);
    } else if (auto* d = std::get_if<LiveDecodeDone>(&item)) {
      handle_done(std::move(*d));
    } else if (std::holds_alternative<LiveCaptureClosed>(item)) {
      closed_ = true;
    }
  }

  // What each source has to decode now. Once the recorder has ended only finished stretches are
  // decoded: nobody would see a preview.
  std::array<SourceChoice, 2> source_choices() const {
    std::array<SourceChoice, 2> choice;
    for (std::uint8_t s = 0; s < 2; ++s) {
      choice[s].has_final = std::any_of(st_.jobs.begin(), st_.jobs.end(), [&](const TranscriptionJob& j) { return j.source == s; });
      const auto& partial = st_.line_states[s].pending_partial;
      if (partial && !closed_) {
        choice[s].has_pending = true;
        choice[s].pending_start = partial->start_ms;
        choice[s].pending_end = partial->end_ms;
      }
      // A finished stretch sets this without any pending bounds. That works because live_eligible
      // tests has_final before it looks at them.
      choice[s].has_pending = choice[s].has_pending || choice[s].has_final;
      choice[s].last = st_.line_states[s].last_hypothesis;
      choice[s].last_finished = last_finished_[s];
    }
    return choice;
  }

  // One piece of audio taken for a decode: a finished stretch (perhaps to be split into turns) or
  // the pending preview, which decodes with a copy of the language statistics.
  struct Piece {
    DecodeRequest req;
    std::shared_ptr<live::LanguageStats> own_stats;
    std::optional<SplitJob> split;
  };

  // The caller must have seen in source_choices that the job or partial exists, as neither lookup
  // is checked here. Both run on the loop thread with nothing in between, so the choice still
  // holds.
  Piece take_piece(std::uint8_t s, bool final_stretch) {
    Piece piece;
    DecodeRequest& req = piece.req;
    req.source = s;
    for (const auto& t : st_.sink->dictionary_settings().terms) req.terms.push_back(t.term);
    if (final_stretch) {
      // Jobs are queued at the back, so the first match is the source's oldest stretch and its
      // lines are decoded in order.
      const auto it = std::find_if(st_.jobs.begin(), st_.jobs.end(), [&](const TranscriptionJob& j) { return j.source == s; });
      TranscriptionJob job = std::move(*it);
      st_.jobs.erase(it);
      st_.sink->timing(TimingStage::Queue, static_cast<std::uint64_t>(std::max<std::int64_t>(0, job.end_ms - job.start_ms)),
                       std::max(std::chrono::nanoseconds(0), st_.clock->steady() - job.queued_at));
      req.audio = {std::move(job.samples), job.start_ms, job.end_ms};
      // Points into the loop's own state. It stays valid because run does not leave its loop while
      // a decode is running.
      req.stats = &st_.languages[s];
      piece.split = std::move(job.split);
    } else {
      PendingPartial p = std::move(*st_.line_states[s].pending_partial);
      st_.line_states[s].pending_partial.reset();
      req.audio = {std::move(p.samples), p.start_ms, p.end_ms};
      req.preview = true;
      piece.own_stats = std::make_shared<live::LanguageStats>(st_.languages[s]);
      // The callback made in run_piece also holds own_stats, which keeps the copy alive for as
      // long as the request may use it.
      req.stats = piece.own_stats.get();
    }
    return piece;
  }

  // With no engine the piece is dropped, and what waited on it is let go.
  void drop_piece(const Piece& piece) {
    // An empty list of rows takes the place of the rows handle_done would pass. Previews and mic
    // stretches await no label, so they need nothing.
    if (piece.split) {
      rekey_split_turns(st_, piece.split->turns, {});
    } else if (!piece.req.preview && piece.req.source == 1) {
      discard_pending_label(st_, piece.req.audio.start_ms);
    }
  }

  // Decodes the piece off this thread; its result comes back through the inbox.
  void run_piece(LiveDecoder decoder, Piece piece) {
    // Stays set until handle_done clears it, so the decoder has to call back exactly once for each
    // piece.
    running_ = true;
    const auto began = st_.clock->steady();
    auto clock = st_.clock;
    if (piece.split) {
      auto run = std::make_shared<LiveSplitRun>();
      run->decoder = std::move(decoder);
      run->base = std::move(piece.req);
      run->job = std::move(*piece.split);
      run->done = [inbox = inbox_, clock, began](SplitJob job, std::vector<live::LineOutcome> outcomes) {
        const auto took = std::max(std::chrono::nanoseconds(0), clock->steady() - began);
        // Relies on the split having at least one turn. The time reported covers all turns
        // together.
        const std::int64_t start = job.turns.front().start_ms, end = job.turns.back().end_ms;
        LiveDecodeDone d{1, false, start, end, {}, took, std::move(job), std::move(outcomes)};
        inbox->push(std::move(d));
      };
      run->next();
      return;
    }
    const DecodeRequest& req = piece.req;
    // Source and span are captured by value because req refers to a local that is gone once
    // run_piece returns. A decoder that works later must likewise copy what it needs.
    decoder(req, [inbox = inbox_, clock, began, own_stats = piece.own_stats, s = req.source, preview = req.preview,
                  start = req.audio.start_ms, end = req.audio.end_ms](live::LineOutcome outcome) {
      const auto took = std::max(std::chrono::nanoseconds(0), clock->steady() - began);
      inbox->push(LiveDecodeDone{s, preview, start, end, std::move(outcome), took, {}, {}});
    });
  }

  // False means only that nothing can be decoded now. A piece dropped for want of an engine still
  // returns true, so run looks for the next one.
  bool start_decode() {
    const std::array<SourceChoice, 2> choice = source_choices();
    const auto chosen = choose_source(choice[0], choice[1]);
    if (!chosen) return false;
    // Within one source a finished stretch goes before its preview.
    Piece piece = take_piece(*chosen, choice[*chosen].has_final);
    // Asked for anew with each piece, so a change of engine takes effect from the next piece on.
    LiveDecoder decoder = config_.decoder ? config_.decoder() : LiveDecoder();
    if (!decoder) {
      drop_piece(piece);
      return true;
    }
    run_piece(std::move(decoder), std::move(piece));
    return true;
  }

  LivePipelineConfig config_;
  LiveState st_;
  std::shared_ptr<LiveInbox> inbox_ = std::make_shared<LiveInbox>();
  // Hands the recorder's events to the inbox until the recorder closes its end; joined before the
  // run's outcome is read.
  std::jthread forwarder_;
  // The reason comes from an Ended event, while the loop's end depends on closed_, set when the
  // channel itself closes.
  std::optional<record::StopReason> ended_;
  bool closed_ = false;
  bool running_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_finished_[2];
};

}  // namespace

session::LiveOutcome run_live_pipeline(LivePipelineConfig config, record::EventReceiver events) {
  return LiveRun(std::move(config), std::move(events)).run();
}

// ---- the meeting's engines ------------------------------------------------------------------

LiveDecoder speech_decoder(std::shared_ptr<const live::MeetingSpeech> speech, std::optional<std::string> fixed_language) {
  return [speech = std::move(speech), fixed_language](const DecodeRequest& req, std::function<void(live::LineOutcome)> done) {
    // A preview gets a single attempt, while a finished stretch, whose text is stored, goes
    // through the retrying path. Both dereference req.stats, so it must be set.
    if (req.preview) return live::transcribe_once(speech, req.audio, *req.stats, req.terms, fixed_language, std::move(done));
    live::transcribe_with_retry(speech, req.audio, *req.stats, req.terms, fixed_language, std::move(done));
  };
}

std::expected<std::shared_ptr<const live::MeetingSpeech>, std::string> meeting_speech_engine(
    vorbellix::platform::Shell& app, MeetingState& meetings, const settings::Settings& settings) {
  auto chosen = VX_TRY(session::services(meetings)->effects->choose_engine(app, settings));
  auto engine = std::dynamic_pointer_cast<SpeechMeetingEngine>(chosen);
  // An engine of another type and one without speech give the same error, since the cast yields
  // null for the first.
  if (!engine || !engine->speech) return std::unexpected(std::string("No speech model is downloaded"));
  return engine->speech;
}

// Transcribes silence and discards the result, so that the cost of a first use is paid before real
// speech arrives.
void warm_meeting_engines(const live::MeetingSpeech& speech) {
  const auto began = std::chrono::steady_clock::now();
  stt::AudioClip silence;
  // 16000 samples at 16000 per second make the 1000 ms given below; the three values have to
  // agree.
  silence.samples.assign(16000, 0.0f);
  silence.sample_rate = 16000;
  silence.duration_ms = 1000;
  if (const auto* fixed = std::get_if<live::Fixed>(&speech)) {
    if (fixed->engine) (void)fixed->engine->transcribe(silence, stt::TranscribeOptions{});
  } else if (const auto* routed = std::get_if<live::Routed>(&speech); routed && routed->router) {
    std::vector<stt::EngineChoice> handled;
    for (const auto& language : routed->languages) {
      const auto picked = routed->router->engine_for_language(language, {}).chosen;
      // Several languages may lead to the same choice, which is warmed once, with the first of
      // them. If two languages pick one engine and a third picks another, two transcriptions run.
      if (!picked || std::find(handled.begin(), handled.end(), *picked) != handled.end()) continue;
      // Noted before the engine is fetched, so a choice that yields no engine is not tried again
      // for the next language.
      handled.push_back(*picked);
      auto engine = routed->router->engine_for_choice(*picked, language);
      if (!engine) continue;
      stt::TranscribeOptions options;
      options.language = language;
      (void)engine->transcribe(silence, options);
    }
  }
  core::log::info(kLiveLogTarget, "meeting engines loaded in {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
}

}  // namespace vorbellix::meeting::live
