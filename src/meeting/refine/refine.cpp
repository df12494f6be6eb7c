/*
 * Transcribes a recorded meeting again from its system audio, speaker by speaker, and rewrites the
 * stored lines with the result. refine_meeting surrounds the run: it checks that there is
 * something to work on, takes the run lock, shows the meeting as transcribing and puts the old
 * status back at the end. RefineRun does the work in steps, and any step that cannot go on ends
 * the run with an outcome. The lines are written in the last step, so a run that ends earlier
 * leaves them as they were. RefineControl is how others reach into a run, through the stop
 * request, the quitting flag and the slot that holds the engine.
 */
#include "meeting/refine/refine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/lines/speaker_names.hpp"
#include "meeting/live/live.hpp"
#include "meeting/live/transcribe.hpp"
#include "meeting/record/pcm_file.hpp"
#include "meeting/refine/diarize.hpp"
#include "meeting/refine/refine_lines.hpp"
#include "meeting/refine/refining.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"
#include "models/registry.hpp"
#include "platform/shell.hpp"
#include "settings/prompt_terms.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::refine {

namespace {

constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::refine";
// A recording in which no sample is larger than this, in either direction, is treated as silence.
constexpr float kSilentBelow = 0.001f;
// Turns of at least this length are transcribed before the shorter ones.
constexpr std::int64_t kLongTurnMs = 5'000;
constexpr std::int64_t kTurnPadMs = 150;

using Clock = std::chrono::steady_clock;

// The stored lines were rewritten; the report goes to the log.
struct Refined {
  std::string report;
};
// Silence or no turns at all, which is an ordinary end and not a failure.
struct NothingToRefine {};
// A step failed or the run was stopped; the reason goes to the log.
struct NotRefined {
  std::string reason;
};
using Outcome = std::variant<Refined, NothingToRefine, NotRefined>;

// Without an id it tells that no meeting is being refined any more.
void announce_refining(vorbellix::platform::Shell& app, MeetingState& meetings, RefineControl& refine, const std::optional<std::string>& id) {
  refine::set_refining(app, meetings, refine, id ? std::optional<std::string_view>(*id) : std::nullopt);
}

bool refine_models_present() {
  const auto pair = models::registry::refine_models();
  // Refinement needs both models; the size is tested first because the two entries are then read
  // by index.
  return pair.size() >= 2 && models::registry::is_downloaded(pair[0]) && models::registry::is_downloaded(pair[1]);
}

// The sample range of a turn, widened towards its neighbours by half the gap, at most 150 ms a side.
std::pair<std::int64_t, std::int64_t> turn_clip(std::span<const SpeakerTurn> turns, std::size_t i) {
  const SpeakerTurn& t = turns[i];
  // Turns that overlap this one are passed over, as there is no gap to share with them. The turn
  // just before in the list need not be the one that ends last, so all earlier ones are looked at.
  std::optional<std::int64_t> before_end;
  for (std::size_t j = 0; j < i; ++j) {
    if (turns[j].end_ms <= t.start_ms && (!before_end || turns[j].end_ms > *before_end)) before_end = turns[j].end_ms;
  }
  std::optional<std::int64_t> after_start;
  for (std::size_t j = i + 1; j < turns.size(); ++j) {
    if (turns[j].start_ms >= t.end_ms && (!after_start || turns[j].start_ms < *after_start)) after_start = turns[j].start_ms;
  }
  // Taking half the gap keeps the clips of two neighbours from sharing audio. After a turn that
  // ends at 1000, a start at 1200 is widened by 100 ms, and a start at 1400 by 150 instead of 200.
  const std::int64_t pad_before = before_end ? std::min((t.start_ms - *before_end) / 2, kTurnPadMs) : kTurnPadMs;
  const std::int64_t pad_after = after_start ? std::min((*after_start - t.end_ms) / 2, kTurnPadMs) : kTurnPadMs;
  return {std::max<std::int64_t>(0, t.start_ms - pad_before), t.end_ms + pad_after};
}

// Blocks the calling thread until the callback hands over the outcome, so the turns are
// transcribed one after another and can share `stats`.
live::LineOutcome transcribe_turn(std::shared_ptr<const live::MeetingSpeech> speech, live::AudioStretch stretch,
                                        live::LanguageStats& stats, const std::vector<std::string>& terms,
                                        const std::optional<std::string>& language) {
  auto answer = std::make_shared<std::promise<live::LineOutcome>>();
  auto done = answer->get_future();
  live::transcribe_with_retry(std::move(speech), std::move(stretch), stats, terms, language,
                                    [answer](live::LineOutcome outcome) { answer->set_value(std::move(outcome)); });
  try {
    return done.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the transcription ended without an answer"));
  }
}

// Copies the readings under the log's lock, so the caller can go through them without holding it.
// No log gives no readings.
std::vector<lines::CallWindowObservation> observations_of(const std::shared_ptr<session::CallSpeakerLog>& log) {
  std::vector<lines::CallWindowObservation> out;
  if (!log) return out;
  std::lock_guard<std::mutex> l(log->m);
  out = log->readings;
  return out;
}

// Holds references apart from base_ms, so what it refers to must outlive the run; refine_meeting
// keeps it all on its own stack or in its arguments. base_ms is where the recording starts on the
// meeting's clock.
struct RunInput {
  const std::string& meeting_id;
  const std::filesystem::path& system_pcm;
  std::int64_t base_ms = 0;
  const std::shared_ptr<session::CallSpeakerLog>& observations;
  vorbellix::platform::Shell& app;
  MeetingState& meetings;
  RefineControl& refine;
  const settings::Settings& settings;
};

// Steps from reading the audio to the rewrite; every way out is an outcome. Each step either leaves its
// result in the run or returns the outcome the run ends with.
class RefineRun {
 public:
  explicit RefineRun(const RunInput& in) : in_(in) {}

  Outcome go() {
    if (auto out = read_audio()) return std::move(*out);
    if (auto out = diarize()) return std::move(*out);
    const auto decoding_start = Clock::now();
    if (auto out = load_engine()) return std::move(*out);
    if (auto out = decode_turns()) return std::move(*out);
    // The engine is no longer needed once the last turn is decoded, so it is let go before the
    // database work. Runs that end earlier leave this to refine_meeting.
    set_refine_engine(in_.refine, nullptr);
    decoding_ms_ = core::ms_since(decoding_start, Clock::now());
    // Must come after decoding: it moves the turns onto the meeting's clock, while cutting out
    // audio needs times counted from the start of the recording.
    label_speakers();
    if (auto out = read_rows()) return std::move(*out);
    plan_changes();
    if (auto out = write_changes()) return std::move(*out);
    return report();
  }

 private:
  std::optional<Outcome> read_audio() {
    auto samples = record::read_pcm_file(in_.system_pcm);
    if (!samples) return NotRefined{samples.error().text};
    samples_ = std::move(*samples);
    // One sample above the limit is enough to go on; without any, the models are not even opened.
    const bool any_sound = std::any_of(samples_.begin(), samples_.end(), [](float s) { return std::fabs(s) > kSilentBelow; });
    if (!any_sound) return NothingToRefine{};
    return std::nullopt;
  }

  std::optional<Outcome> diarize() {
    ModelOpener open;
    // An opener set in the control takes the place of the usual one, which is also used when the
    // lock cannot be had.
    if (auto g = in_.refine.open_model.lock()) open = **g;
    if (!open) open = lines::open_model_session;
    // The check is handed down, so a stop request or quitting can also end the run while the
    // speakers are being worked out.
    auto diarization = check_refine_models(samples_, [&] { return refine_should_stop(in_.refine, in_.meeting_id); }, open);
    if (!diarization) return NotRefined{diarization.error().text};
    diarization_ = std::move(*diarization);
    if (diarization_.turns.empty()) return NothingToRefine{};
    return std::nullopt;
  }

  // Hands the chosen speech engine to the refinement slot, so that quitting can take it away mid-run.
  std::optional<Outcome> load_engine() {
    const auto svc = session::services(in_.meetings);
    if (!svc) return NotRefined{"the meeting services are not installed"};
    auto engine = svc->effects->choose_engine(in_.app, in_.settings);
    if (!engine) return NotRefined{engine.error()};
    // The chosen engine may be of a kind that has no speech model to call turn by turn, and then
    // the run ends here.
    auto speech_engine = std::dynamic_pointer_cast<live::SpeechMeetingEngine>(*engine);
    if (!speech_engine || !speech_engine->speech) return NotRefined{"no speech engine can transcribe the meeting"};
    set_refine_engine(in_.refine, std::make_shared<Refinement>(Refinement{in_.meeting_id, speech_engine->speech}));
    // Gives up the references held here, so that this run keeps the engine through the slot alone
    // and emptying the slot really lets go of it.
    speech_engine.reset();
    engine->reset();
    terms_ = settings::dictionary_prompt_terms(in_.settings.dictionary);
    return std::nullopt;
  }

  // Long turns first, then the short ones, each in order of start.
  std::vector<std::size_t> decoding_order() const {
    // The calls share one set of language statistics, so what the long turns leave there is at
    // hand for the short ones. Turns of 2, 6, 3 and 8 s are taken in the order 1, 3, 0, 2.
    const auto& turns = diarization_.turns;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      if (turns[i].end_ms - turns[i].start_ms >= kLongTurnMs) order.push_back(i);
    }
    for (std::size_t i = 0; i < turns.size(); ++i) {
      if (turns[i].end_ms - turns[i].start_ms < kLongTurnMs) order.push_back(i);
    }
    return order;
  }

  live::AudioStretch turn_audio(std::size_t i) const {
    const auto length = static_cast<std::int64_t>(samples_.size());
    const auto [clip_start, clip_end] = turn_clip(diarization_.turns, i);
    // 16 samples make a millisecond. Both ends are held within the samples, because the padding
    // can reach past the end of the recording, and a turn wholly beyond it gives an empty stretch.
    const std::int64_t from = std::min(clip_start * 16, length);
    const std::int64_t to = std::max(from, std::min(clip_end * 16, length));
    live::AudioStretch stretch;
    stretch.samples.assign(samples_.begin() + from, samples_.begin() + to);
    // The samples were cut by the recording's clock, but the times handed on are on the meeting's
    // clock.
    stretch.start_ms = clip_start + in_.base_ms;
    stretch.end_ms = clip_end + in_.base_ms;
    return stretch;
  }

  std::optional<Outcome> decode_turns() {
    const auto order = decoding_order();
    live::LanguageStats stats;
    // Sized up front because the texts are filled in decoding order but stored under the index of
    // their turn.
    texts_.resize(diarization_.turns.size());
    for (const std::size_t i : order) {
      // Asked before each turn. Nothing has been written yet, so stopping here costs no stored
      // line.
      if (refine_should_stop(in_.refine, in_.meeting_id)) return NotRefined{"stopped"};
      // Fetched anew for each turn, since the slot may have been emptied in the meantime; that
      // ends the run.
      auto handle = refine_engine(in_.refine);
      if (!handle) return NotRefined{"the app is quitting"};
      auto line = transcribe_turn(handle->speech, turn_audio(i), stats, terms_, in_.settings.stt.language);
      // Released between turns, so that quitting has to wait for one turn at most before the
      // engine can go.
      handle.reset();
      // One failed turn ends the whole run, so a transcript with holes does not replace the live
      // lines.
      if (!line) return NotRefined{line.error()};
      texts_[i] = std::move(*line);
    }
    return std::nullopt;
  }

  // Moves the turns onto the meeting's clock and names each from the call window's readings.
  void label_speakers() {
    // Changes the turns in place, so it may run once only: a second call would add base_ms again.
    auto& turns = diarization_.turns;
    for (auto& t : turns) {
      t.start_ms += in_.base_ms;
      t.end_ms += in_.base_ms;
    }
    const auto observed = observations_of(in_.observations);
    std::vector<std::optional<std::string>> names(turns.size());
    std::vector<std::optional<std::size_t>> numbers(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
      numbers[i] = static_cast<std::size_t>(turns[i].speaker);
      // Without a call log the names stay empty and label_turns has just the speaker numbers to go
      // by.
      if (in_.observations) names[i] = lines::speaker_for_span(observed, turns[i].start_ms, turns[i].end_ms);
    }
    labels_ = lines::label_turns(numbers, names);
  }

  // The rows are read after the slow decoding and not before it, so the plan starts from the lines
  // as they are now.
  std::optional<Outcome> read_rows() {
    auto guard = store::db(in_.meetings.db);
    if (!guard) return NotRefined{guard.error()};
    auto read = store::read_segments(*guard->get(), in_.meeting_id);
    if (!read) return NotRefined{read.error().message()};
    rows_ = std::move(*read);
    return std::nullopt;
  }

  // Works out the changes without touching the database. The inserts must be ready before the
  // microphone lines are trimmed, because echo is looked for by comparing with them.
  void plan_changes() {
    const auto stored = stored_other_side_lines(rows_, in_.base_ms);
    const auto changes = plan_line_changes(diarization_.turns, texts_, labels_, stored);
    planned_.kept_line_speakers = kept_line_speakers(changes);
    planned_.inserts = lines_to_insert(changes, in_.settings.dictionary);
    planned_.mic_edits = trim_mic_echo(rows_, in_.base_ms, planned_.inserts);
  }

  std::optional<Outcome> write_changes() {
    auto guard = store::db(in_.meetings.db);
    if (!guard) return NotRefined{guard.error()};
    auto written = rewrite_segments(*guard->get(), in_.meeting_id, in_.base_ms, planned_);
    if (!written) return NotRefined{written.error().message()};
    // The lines are already rewritten at this point, so a failed search index is worth a warning
    // but the run still counts as refined.
    if (written->reindex_error) {
      core::log::warn(kLogTarget, "meeting {}: the search index was not rebuilt after the refinement: {}", in_.meeting_id,
                      written->reindex_error->message());
    }
    return std::nullopt;
  }

  Outcome report() const {
    const auto& turns = diarization_.turns;
    std::uint64_t voices = 0;
    // Speakers count from 0, so the highest number plus one is the number of voices: 0, 1, 0, 2
    // makes 3.
    for (const auto& t : turns) voices = std::max(voices, t.speaker + 1);
    return Refined{fmt::format(
        "{} turns, {} voices, {} lines written, {} live lines kept, {} microphone lines trimmed of echo; diarized in {} + {} + {} "
        "ms, decoded in {} ms",
        turns.size(), voices, planned_.inserts.size(), planned_.kept_line_speakers.size(), planned_.mic_edits.size(),
        diarization_.segmentation_ms, diarization_.embedding_ms, diarization_.clustering_ms, decoding_ms_)};
  }

  // Kept as a reference, so the RunInput must live as long as the run.
  const RunInput& in_;
  std::vector<float> samples_;
  Diarization diarization_;
  std::vector<std::string> terms_;
  // One entry per turn, under the same index as in diarization_.turns; an entry without a value
  // means the turn gave no line.
  std::vector<std::optional<live::TranscribedLine>> texts_;
  std::uint64_t decoding_ms_ = 0;
  std::vector<std::string> labels_;
  std::vector<store::Segment> rows_;
  // Filled by plan_changes, then used by write_changes and for the counts in the report.
  RefineChanges planned_;
};

}  // namespace

// There is room for one request, so a later one replaces an earlier one. The run picks it up at
// its next check.
void request_refine_stop(RefineControl& refine, std::string_view meeting_id) {
  if (auto g = refine.stop_request.lock()) **g = std::string(meeting_id);
}

// Quitting stops a run of any meeting, a request just the one it names. If the lock cannot be had,
// that counts as no request.
bool refine_should_stop(RefineControl& refine, std::string_view meeting_id) {
  if (refine.app_quitting.load(std::memory_order_acquire)) return true;
  auto g = refine.stop_request.lock();
  if (!g) return false;
  return **g && **g == meeting_id;
}

void set_refine_engine(RefineControl& refine, std::shared_ptr<Refinement> engine) {
  std::shared_ptr<Refinement> before;  // released after the lock
  // Swaps under the lock and lets the old engine go outside it, so that freeing it does not hold
  // up others who want the slot.
  if (auto g = refine.refinement.lock()) before = std::exchange(**g, std::move(engine));
}

// The caller gets a share of its own, which keeps the engine alive through the current turn even
// if the slot is emptied meanwhile. Null means quitting, an empty slot or a lock that could not be
// had.
std::shared_ptr<Refinement> refine_engine(RefineControl& refine) {
  if (refine.app_quitting.load(std::memory_order_acquire)) return nullptr;
  auto g = refine.refinement.lock();
  if (!g) return nullptr;
  return **g;
}

namespace {

// The meeting as it stands before the refinement, when it has its system audio on disk.
std::optional<store::Meeting> meeting_with_system_audio(MeetingState& meetings, const std::string& meeting_id,
                                                        const std::filesystem::path& system_pcm) {
  store::Meeting before;
  {
    // The inner block gives the database back before the file system is asked.
    auto guard = store::db(meetings.db);
    if (!guard) return std::nullopt;
    auto read = store::read_meeting(*guard->get(), meeting_id);
    if (!read) return std::nullopt;
    before = std::move(*read);
  }
  // With an error code the lookup does not throw; a path that cannot be read is treated like a
  // missing file.
  std::error_code ec;
  const auto status = std::filesystem::status(system_pcm, ec);
  if (!before.has_system_audio || ec || !std::filesystem::exists(status)) return std::nullopt;
  return before;
}

// The view points into `meeting`, which has to outlive its use.
std::optional<std::string_view> detail_of(const store::Meeting& meeting) {
  return meeting.detail ? std::optional<std::string_view>(*meeting.detail) : std::nullopt;
}

// Called with the run lock held: shows the meeting as transcribing until the run ends.
void begin_refining(vorbellix::platform::Shell& app, MeetingState& meetings, RefineControl& refine, const std::string& meeting_id,
                    store::Meeting& before) {
  // A run that waited for another one read the status that run had set: what comes back at the end is
  // the status the meeting has now that this run begins.
  if (auto guard = store::db(meetings.db)) {
    if (auto now = store::read_meeting(*guard->get(), meeting_id)) {
      before.status = now->status;
      before.detail = now->detail;
    }
  }
  // A request left over from an earlier run of the same meeting would otherwise end this one at
  // its first check.
  if (auto g = refine.stop_request.lock()) g->get().reset();
  announce_refining(app, meetings, refine, meeting_id);
  if (auto guard = store::db(meetings.db)) {
    (void)notes::set_meeting_status(*guard->get(), meeting_id, store::MeetingStatus::Transcribing, detail_of(before));
  }
  session::emit_meeting(app, meetings, meeting_id);
}

void log_outcome(const std::string& meeting_id, const Outcome& outcome, Clock::time_point started) {
  if (const auto* refined = std::get_if<Refined>(&outcome)) {
    core::log::info(kLogTarget, "meeting {}: transcript refined in {} ms — {}", meeting_id, core::ms_since(started, Clock::now()), refined->report);
  } else if (std::holds_alternative<NothingToRefine>(outcome)) {
    core::log::info(kLogTarget, "meeting {}: nothing to refine; the live lines stay", meeting_id);
  } else {
    core::log::warn(kLogTarget, "meeting {}: transcript not refined, the live lines stay: {}", meeting_id,
                    std::get<NotRefined>(outcome).reason);
  }
}

// Puts back the status the meeting had, unless something else changed it while the run went on.
void end_refining(vorbellix::platform::Shell& app, MeetingState& meetings, RefineControl& refine, const std::string& meeting_id,
                  const store::Meeting& before) {
  if (auto guard = store::db(meetings.db)) {
    auto now = store::read_meeting(*guard->get(), meeting_id);
    if (now && now->status == store::MeetingStatus::Transcribing) {
      (void)notes::set_meeting_status(*guard->get(), meeting_id, before.status, detail_of(before));
    }
  }
  // Runs even if the database could not be opened, so the display does not go on showing a
  // refinement that is over.
  announce_refining(app, meetings, refine, std::nullopt);
  session::emit_meeting(app, meetings, meeting_id);
}

}  // namespace

// Runs to the end on the calling thread and reports through the log and the meeting's status, not
// through a return value. Without the setting, the models, the meeting's folder or its system
// audio it returns before any status is changed.
void refine_meeting(const std::string& meeting_id, std::shared_ptr<session::CallSpeakerLog> observations, vorbellix::platform::Shell& app,
                    MeetingState& meetings, RefineControl& refine, const settings::Settings& settings) {
  if (!settings.notetaker.refine_transcript) return;
  if (!refine_models_present()) {
    core::log::info(kLogTarget, "meeting {}: the transcript models are not downloaded; the live lines stay", meeting_id);
    return;
  }
  const auto folder = store::meeting_dir(meeting_id);
  if (!folder) return;
  const auto system_pcm = *folder / "system.pcm";
  auto before = meeting_with_system_audio(meetings, meeting_id, system_pcm);
  if (!before) return;

  // One run at a time: a second meeting waits here, and the lock is held until its status has been
  // put back.
  std::unique_lock<std::mutex> running(refine.run_lock);
  begin_refining(app, meetings, refine, meeting_id, *before);
  const auto started = Clock::now();

  Outcome outcome = NotRefined{"the refinement failed"};
  // Exceptions end here as an outcome, because the steps below must still run; otherwise the
  // meeting would stay marked as transcribing.
  try {
    const RunInput input{meeting_id, system_pcm, before->audio_base_ms, observations, app, meetings, refine, settings};
    outcome = RefineRun(input).go();
  } catch (const std::exception& e) {
    outcome = NotRefined{e.what()};
  }

  log_outcome(meeting_id, outcome, started);
  // Covers runs that ended or threw before go() emptied the slot; doing it twice is harmless.
  set_refine_engine(refine, nullptr);
  end_refining(app, meetings, refine, meeting_id, *before);
  observations.reset();
}

}  // namespace vorbellix::meeting::refine
