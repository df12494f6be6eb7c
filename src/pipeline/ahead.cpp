/*
 * Carries each recorded piece along two paths. Its runtime task transcribes it and puts the result
 * in a shared future, from which the outcomes can later be joined; on the way, the same text goes
 * as a message to the clean-ahead thread, which restores index order and cleans finished
 * sentences. The press state, behind locks, holds what the tasks share: the piece handles, the
 * first reported language and the current clean-ahead task. Both paths rely on gapless indexes
 * from 0, so a failed piece voids the join and halts the cleaning at its index.
 */
#include "pipeline/ahead.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "audio/resample.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dictionary/shaping.hpp"
#include "pipeline/route.hpp"
#include "pipeline/session.hpp"
#include "pipeline/shape.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/stages.hpp"
#include "platform/shell.hpp"
#include "settings/modes.hpp"
#include "settings/prompt_terms.hpp"
#include "stt/voice.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

// Comparing a with max - b avoids the wrap that a + b could suffer: with b = 10, an a above
// 4294967285 gives 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}


}  // namespace

// The join is all or nothing. `covered` counts leading samples, so it cannot describe a hole in
// the middle; one piece without a text therefore leaves it at 0 and the text unset, while the
// elapsed time and result count are still filled in.
JoinedPieces join_pieces(std::vector<PieceOutcome> outcomes, std::uint64_t covered, std::uint64_t total_samples) {
  JoinedPieces out;
  const std::size_t handles = outcomes.size();
  std::vector<PieceResult> results;
  for (auto& o : outcomes) {
    if (!o) {
      core::log::warn(kTarget, "a piece of this dictation did not finish: {}", o.error());
      continue;
    }
    out.elapsed_ms = saturating_add(out.elapsed_ms, o->elapsed_ms);
    results.push_back(std::move(*o));
  }
  out.results = results.size();
  // The size test catches tasks that ended with an error, the second test pieces that ran but have
  // no text. An empty text passes, because a silent piece is still covered.
  const bool complete = results.size() == handles &&
                        std::all_of(results.begin(), results.end(), [](const PieceResult& r) { return r.text.has_value(); });
  if (complete) {
    out.covered = covered;
    std::stable_sort(results.begin(), results.end(),
                     [](const PieceResult& a, const PieceResult& b) { return a.index < b.index; });
    std::string joined;
    for (const auto& r : results) {
      const std::string_view piece = text::trim(*r.text);
      if (piece.empty()) continue;
      joined = text::join_text_pieces(joined, piece);
    }
    // The spoken order decides the language: after the sort, the earliest piece that reported one
    // wins.
    for (const auto& r : results) {
      if (r.language) {
        out.language = r.language;
        break;
      }
    }
    if (!joined.empty()) out.text = std::move(joined);
  }
  if (results.empty() || out.covered != 0) {
    if (out.text) {
      // Unsigned subtraction would wrap if the pieces covered more than the total: 48000 samples
      // with 32000 covered leave 16000, with 50000 covered they leave 0.
      const std::uint64_t tail = total_samples > out.covered ? total_samples - out.covered : 0;
      core::log::info(kTarget, "{} piece(s) were transcribed during the recording; {} samples left as the tail",
                      results.size(), tail);
    }
  } else {
    core::log::warn(kTarget, "a piece of this dictation is missing; transcribing the whole recording");
  }
  return out;
}

// Runs start to finish on the caller's thread. The early returns leave `text` unset, which
// join_pieces reads as a failure, and they send no message, so the clean-ahead task keeps later
// pieces waiting behind this index.
PieceResult transcribe_piece_ahead(platform::Shell& app, Piece piece) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  SharedState& state = shared_state(app);
  const settings::Settings settings = effective_settings(state.speech.keys, settings_snapshot(state)).settings;
  PieceResult out;
  out.index = piece.index;

  front_app::FrontApp front;
  // Copied under the lock, which ends with this statement, so the slow transcription below does
  // not hold it.
  if (auto g = state.front.front_app.lock()) front = **g;
  const auto* mode = settings::pick_mode(settings.modes, front.bundle_id, front.window_title);
  // The mode's language comes first, then the general speech setting, then the input language of
  // the front app. With no mode language, "de" in the settings and "en" as input language, "de" is
  // used.
  std::optional<std::string> language = mode && mode->language ? mode->language : settings.stt.language;
  if (!language) language = front.input_language;

  auto found = no_speech_engine_message(state.speech, settings, language, provider_context(state.speech.keys));
  if (std::holds_alternative<std::string>(found)) {
    core::log::warn(kTarget, "piece {} has no provider to transcribe it", piece.index);
    return out;
  }
  auto engine = std::get<std::shared_ptr<stt::SttEngine>>(std::move(found));

  auto fail = [&](const std::string& why) {
    core::log::warn(kTarget, "piece {} failed ({})", piece.index, why);
    out.elapsed_ms = core::ms_since<std::uint32_t>(start, std::chrono::steady_clock::now());
    return out;
  };
  auto samples = audio::resample_to_16k(piece.samples, piece.sample_rate);
  if (!samples) return fail(DictationError{DictationError::Kind::Resample, samples.error().message()}.message());
  if (settings.audio.vad_enabled) *samples = stt::speech_only_samples(*samples, settings.audio.vad_sensitivity, *state.speech.voice);

  std::string text;
  std::optional<std::string> reported;
  // When voice detection leaves nothing, the engine is skipped and the text stays empty but
  // present, so the piece still counts as done.
  if (!samples->empty()) {
    session::TranscriptionRequest request;
    request.samples = std::move(*samples);
    request.engine_mode = session::NamedEngine{engine};
    request.settings = &settings;
    request.mode_language = mode ? mode->language : std::nullopt;
    request.named_hint = front.input_language;
    auto outcome = session::transcribe(std::move(request));
    if (!outcome) return fail(DictationError{DictationError::Kind::Transcription, outcome.error().message()}.message());
    text = std::move(outcome->transcript.text);
    reported = outcome->language;
    if (reported && reported->empty()) reported.reset();
  }
  if (reported) {
    // Only the first report is kept. That is the first piece to finish, which need not be the one
    // with the lowest index.
    if (auto g = state.press.piece_language.lock(); g && !(*g)->has_value()) **g = *reported;
  }
  // Sent even when the text is empty, so that the index sequence has no gap. The message takes a
  // copy because the text is moved into the result further down; sending only queues it and does
  // not wait for the cleaning.
  if (auto g = state.press.ahead_task.lock(); g && **g) (**g)->send(PieceMessage{text, reported, piece.index});
  out.elapsed_ms = core::ms_since<std::uint32_t>(start, std::chrono::steady_clock::now());
  core::log::info(kTarget, "piece {} transcribed while recording: {} chars in {} ms", piece.index,
                  text::char_count(text), out.elapsed_ms);
  out.text = std::move(text);
  out.language = std::move(reported);
  return out;
}

void spawn_piece_transcription(platform::Shell& app, Piece piece) {
  auto task = std::make_shared<PieceTask>();
  auto promise = std::make_shared<std::promise<PieceOutcome>>();
  task->result = promise->get_future().share();
  // The task holds a reference it must lock, not the shell itself, so a shell that is gone by the
  // time the task runs gives an error outcome. Cancelling is checked before and after the
  // transcription; it does not interrupt one that is under way.
  core::Runtime::global().spawn([shell = app.ref(), piece = std::move(piece), promise, cancel = task->cancel]() mutable {
    const auto use = shell.lock();
    if (!use || cancel.cancelled()) {
      promise->set_value(std::unexpected(std::string("the piece task was aborted")));
      return;
    }
    try {
      PieceResult r = transcribe_piece_ahead(*use, std::move(piece));
      if (cancel.cancelled()) {
        promise->set_value(std::unexpected(std::string("the piece task was aborted")));
      } else {
        promise->set_value(std::move(r));
      }
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(std::string("the piece task failed: ") + e.what()));
    }
  });
  if (auto g = shared_state(app).press.ahead_pieces.lock()) (*g)->push_back(std::move(task));
}

// ---- cleaning ahead ----------------------------------------------------------------------------

std::optional<std::size_t> last_sentence_end(std::string_view text) {
  // For "Hi. It costs 3.5" the result is 3: the first dot is followed by a space, the second by a
  // digit. In "Hi. Ok." it is 3 as well, since the closing dot has no successor yet and the next
  // piece may continue it.
  std::optional<std::size_t> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto ch = text::decode_at(text, pos);
    const std::size_t next = pos + ch.len;
    if (next < text.size()) {
      if (text::is_sentence_end(ch.cp, text::SentenceEnd::unspaced)) {
        found = next;
      } else if (text::is_sentence_end(ch.cp, text::SentenceEnd::spaced) &&
                 text::is_white_space(text::decode_at(text, next).cp)) {
        found = next;
      }
    }
    pos = next;
  }
  return found;
}

CleanAhead::CleanAhead(std::string transform_id, CleanStretch clean) : clean_(std::move(clean)) {
  out_.transform_id = std::move(transform_id);
}

void CleanAhead::receive(PieceMessage message) {
  const std::uint32_t index = message.index;
  waiting_.insert_or_assign(index, std::move(message));
  // Handles the unbroken run from next_index_: if piece 1 comes first it waits, and the arrival of
  // piece 0 then processes both. An index already passed is stored but not looked up again.
  for (auto it = waiting_.find(next_index_); it != waiting_.end(); it = waiting_.find(next_index_)) {
    PieceMessage m = std::move(it->second);
    waiting_.erase(it);
    pending_ = text::join_text_pieces(pending_, m.text);
    ++next_index_;
    // A piece without a language inherits the last one known, so a stretch is cleaned under the
    // newest reported language.
    if (m.language) language_ = m.language;
    const auto cut = last_sentence_end(pending_);
    if (!cut) continue;
    // With "Hi there. How are" pending, the cut is 9: "Hi there." is cleaned now and "How are"
    // waits for the next piece.
    const std::string stretch(text::trim(std::string_view(pending_).substr(0, *cut)));
    pending_ = std::string(text::trim_start(std::string_view(pending_).substr(*cut)));
    // Without a callback the stretch is still recorded, with a default outcome.
    polish::CleanedStretch cleaned{stretch, clean_ ? clean_(stretch, language_) : polish::PolishOutcome{}};
    out_.stretches.push_back(std::move(cleaned));
  }
}

polish::CleanedStretches CleanAhead::finish() && { return std::move(out_); }

// The thread starts in the initializer list and uses the other members at once, so thread_ must
// stay the last member declared.
AheadTask::AheadTask(std::string transform_id, CleanStretch clean)
    : state_(std::move(transform_id), std::move(clean)), thread_([this] { run(); }) {}

// The join waits until the queued messages are cleaned, model calls included, so destroying a busy
// task can block for long.
AheadTask::~AheadTask() {
  close();
  if (thread_.joinable()) thread_.join();
}

void AheadTask::send(PieceMessage message) {
  std::lock_guard<std::mutex> l(m_);
  if (closed_) return;
  queue_.push_back(std::move(message));
  cv_.notify_all();
}

void AheadTask::close() {
  std::lock_guard<std::mutex> l(m_);
  closed_ = true;
  cv_.notify_all();
}

void AheadTask::run() {
  for (;;) {
    std::vector<PieceMessage> batch;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
      // Waking with an empty queue means closed. Messages queued before the close are still
      // handled, since the loop ends only here.
      if (queue_.empty()) break;
      // The whole queue is taken in one swap and cleaned without the lock, so senders are not held
      // up by a model call.
      batch.swap(queue_);
    }
    for (auto& m : batch) state_.receive(std::move(m));
  }
  std::lock_guard<std::mutex> l(m_);
  result_ = std::move(state_).finish();
  done_ = true;
  cv_.notify_all();
}

// Call it once: the stretches are moved out of the task. Closing first is what lets run() finish,
// and messages sent from then on are dropped.
polish::CleanedStretches AheadTask::result() {
  close();
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return done_; });
  return std::move(*result_);
}

void start_clean_ahead(SharedState& state, const settings::Settings& effective,
                       const std::optional<settings::Transform>& transform) {
  std::shared_ptr<AheadTask> task;
  if (transform) {
    auto terms = settings::dictionary_prompt_terms(effective.dictionary);
    // The callback outlives this call on the task's thread, so it owns copies of the settings,
    // transform and terms; later settings changes do not reach a running dictation.
    CleanStretch clean = [models = services(state)->models, clock = state.clock, first = *transform, terms, effective](
                             const std::string& stretch, const std::optional<std::string>& language) {
      const auto shaped = dictionary::shape_text(stretch, shape::to_dictionary(effective.dictionary),
                                                 effective.general.smart_formatting,
                                                 language ? std::optional<std::string_view>(*language) : std::nullopt);
      std::vector<std::string> languages;
      if (language) languages.push_back(*language);
      return polish::polish_with_model(shaped.text, first, terms, languages, effective, *clock, models);
    };
    task = std::make_shared<AheadTask>(transform->id, std::move(clean));
  }
  std::shared_ptr<AheadTask> previous;
  if (auto g = state.press.ahead_task.lock()) previous = std::exchange(**g, std::move(task));
  // The old task may be inside a model call: it is closed and let go on the blocking pool, so the
  // dictation worker never waits for it.
  if (previous) {
    previous->close();
    (void)core::Runtime::global().spawn_blocking([previous = std::move(previous)]() mutable { previous.reset(); });
  }
}

}  // namespace vorbellix::pipeline
