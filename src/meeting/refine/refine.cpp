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
constexpr float kSilentBelow = 0.001f;
constexpr std::int64_t kLongTurnMs = 5'000;
constexpr std::int64_t kTurnPadMs = 150;

using Clock = std::chrono::steady_clock;

struct Refined {
  std::string report;
};
struct NothingToRefine {};
struct NotRefined {
  std::string reason;
};
using Outcome = std::variant<Refined, NothingToRefine, NotRefined>;

void announce_refining(vorbellix::platform::Shell& app, MeetingState& meetings, RefineControl& refine, const std::optional<std::string>& id) {
  refine::set_refining(app, meetings, refine, id ? std::optional<std::string_view>(*id) : std::nullopt);
}

bool refine_models_present() {
  const auto pair = models::registry::refine_models();
  return pair.size() >= 2 && models::registry::is_downloaded(pair[0]) && models::registry::is_downloaded(pair[1]);
}

// The sample range of a turn, widened towards its neighbours by half the gap, at most 150 ms a side.
std::pair<std::int64_t, std::int64_t> turn_clip(std::span<const SpeakerTurn> turns, std::size_t i) {
  const SpeakerTurn& t = turns[i];
  std::optional<std::int64_t> before_end;
  for (std::size_t j = 0; j < i; ++j) {
    if (turns[j].end_ms <= t.start_ms && (!before_end || turns[j].end_ms > *before_end)) before_end = turns[j].end_ms;
  }
  std::optional<std::int64_t> after_start;
  for (std::size_t j = i + 1; j < turns.size(); ++j) {
    if (turns[j].start_ms >= t.end_ms && (!after_start || turns[j].start_ms < *after_start)) after_start = turns[j].start_ms;
  }
  const std::int64_t pad_before = before_end ? std::min((t.start_ms - *before_end) / 2, kTurnPadMs) : kTurnPadMs;
  const std::int64_t pad_after = after_start ? std::min((*after_start - t.end_ms) / 2, kTurnPadMs) : kTurnPadMs;
  return {std::max<std::int64_t>(0, t.start_ms - pad_before), t.end_ms + pad_after};
}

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

std::vector<lines::CallWindowObservation> observations_of(const std::shared_ptr<session::CallSpeakerLog>& log) {
  std::vector<lines::CallWindowObservation> out;
  if (!log) return out;
  std::lock_guard<std::mutex> l(log->m);
  out = log->readings;
  return out;
}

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

// Steps from reading the audio to the rewrite; every way out is an outcome.
Outcome run_refinement(const RunInput& in) {
  auto samples = record::read_pcm_file(in.system_pcm);
  if (!samples) return NotRefined{samples.error().text};
  const bool any_sound = std::any_of(samples->begin(), samples->end(), [](float s) { return std::fabs(s) > kSilentBelow; });
  if (!any_sound) return NothingToRefine{};

  ModelOpener open;
  if (auto g = in.refine.open_model.lock()) open = **g;
  if (!open) open = lines::open_model_session;
  auto diarization = check_refine_models(*samples, [&] { return refine_should_stop(in.refine, in.meeting_id); }, open);
  if (!diarization) return NotRefined{diarization.error().text};
  auto& turns = diarization->turns;
  if (turns.empty()) return NothingToRefine{};

  const auto decoding_start = Clock::now();
  const auto svc = session::services(in.meetings);
  if (!svc) return NotRefined{"the meeting services are not installed"};
  auto engine = svc->effects->choose_engine(in.app, in.settings);
  if (!engine) return NotRefined{engine.error()};
  auto speech_engine = std::dynamic_pointer_cast<live::SpeechMeetingEngine>(*engine);
  if (!speech_engine || !speech_engine->speech) return NotRefined{"no speech engine can transcribe the meeting"};
  set_refine_engine(in.refine, std::make_shared<Refinement>(Refinement{in.meeting_id, speech_engine->speech}));
  speech_engine.reset();
  engine->reset();
  const auto terms = settings::dictionary_prompt_terms(in.settings.dictionary);

  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].end_ms - turns[i].start_ms >= kLongTurnMs) order.push_back(i);
  }
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].end_ms - turns[i].start_ms < kLongTurnMs) order.push_back(i);
  }
  live::LanguageStats stats;
  std::vector<std::optional<live::TranscribedLine>> texts(turns.size());
  const auto length = static_cast<std::int64_t>(samples->size());
  for (const std::size_t i : order) {
    if (refine_should_stop(in.refine, in.meeting_id)) return NotRefined{"stopped"};
    auto handle = refine_engine(in.refine);
    if (!handle) return NotRefined{"the app is quitting"};
    const auto [clip_start, clip_end] = turn_clip(turns, i);
    const std::int64_t from = std::min(clip_start * 16, length);
    const std::int64_t to = std::max(from, std::min(clip_end * 16, length));
    live::AudioStretch stretch;
    stretch.samples.assign(samples->begin() + from, samples->begin() + to);
    stretch.start_ms = clip_start + in.base_ms;
    stretch.end_ms = clip_end + in.base_ms;
    auto line = transcribe_turn(handle->speech, std::move(stretch), stats, terms, in.settings.stt.language);
    handle.reset();
    if (!line) return NotRefined{line.error()};
    texts[i] = std::move(*line);
  }
  set_refine_engine(in.refine, nullptr);
  const std::uint64_t decoding_ms = core::ms_since(decoding_start, Clock::now());

  for (auto& t : turns) {
    t.start_ms += in.base_ms;
    t.end_ms += in.base_ms;
  }
  const auto observed = observations_of(in.observations);
  std::vector<std::optional<std::string>> names(turns.size());
  std::vector<std::optional<std::size_t>> numbers(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    numbers[i] = static_cast<std::size_t>(turns[i].speaker);
    if (in.observations) names[i] = lines::speaker_for_span(observed, turns[i].start_ms, turns[i].end_ms);
  }
  const auto labels = lines::label_turns(numbers, names);

  std::vector<store::Segment> rows;
  {
    auto guard = store::db(in.meetings.db);
    if (!guard) return NotRefined{guard.error()};
    auto read = store::read_segments(*guard->get(), in.meeting_id);
    if (!read) return NotRefined{read.error().message()};
    rows = std::move(*read);
  }

  const auto stored = stored_other_side_lines(rows, in.base_ms);
  const auto changes = plan_line_changes(turns, texts, labels, stored);
  RefineChanges planned;
  planned.kept_line_speakers = kept_line_speakers(changes);
  planned.inserts = lines_to_insert(changes, in.settings.dictionary);
  planned.mic_edits = trim_mic_echo(rows, in.base_ms, planned.inserts);

  {
    auto guard = store::db(in.meetings.db);
    if (!guard) return NotRefined{guard.error()};
    auto written = rewrite_segments(*guard->get(), in.meeting_id, in.base_ms, planned);
    if (!written) return NotRefined{written.error().message()};
    if (written->reindex_error) {
      core::log::warn(kLogTarget, "meeting {}: the search index was not rebuilt after the refinement: {}", in.meeting_id,
                      written->reindex_error->message());
    }
  }

  std::uint64_t voices = 0;
  for (const auto& t : turns) voices = std::max(voices, t.speaker + 1);
  return Refined{fmt::format(
      "{} turns, {} voices, {} lines written, {} live lines kept, {} microphone lines trimmed of echo; diarized in {} + {} + {} "
      "ms, decoded in {} ms",
      turns.size(), voices, planned.inserts.size(), planned.kept_line_speakers.size(), planned.mic_edits.size(),
      diarization->segmentation_ms, diarization->embedding_ms, diarization->clustering_ms, decoding_ms)};
}

}  // namespace

void request_refine_stop(RefineControl& refine, std::string_view meeting_id) {
  if (auto g = refine.stop_request.lock()) **g = std::string(meeting_id);
}

bool refine_should_stop(RefineControl& refine, std::string_view meeting_id) {
  if (refine.app_quitting.load(std::memory_order_acquire)) return true;
  auto g = refine.stop_request.lock();
  if (!g) return false;
  return **g && **g == meeting_id;
}

void set_refine_engine(RefineControl& refine, std::shared_ptr<Refinement> engine) {
  std::shared_ptr<Refinement> before;  // released after the lock
  if (auto g = refine.refinement.lock()) before = std::exchange(**g, std::move(engine));
}

std::shared_ptr<Refinement> refine_engine(RefineControl& refine) {
  if (refine.app_quitting.load(std::memory_order_acquire)) return nullptr;
  auto g = refine.refinement.lock();
  if (!g) return nullptr;
  return **g;
}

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
  store::Meeting before;
  {
    auto guard = store::db(meetings.db);
    if (!guard) return;
    auto read = store::read_meeting(*guard->get(), meeting_id);
    if (!read) return;
    before = std::move(*read);
  }
  std::error_code ec;
  const auto status = std::filesystem::status(system_pcm, ec);
  if (!before.has_system_audio || ec || !std::filesystem::exists(status)) return;

  std::unique_lock<std::mutex> running(refine.run_lock);
  // A run that waited for another one read the status that run had set: what comes back at the end is
  // the status the meeting has now that this run begins.
  if (auto guard = store::db(meetings.db)) {
    if (auto now = store::read_meeting(*guard->get(), meeting_id)) {
      before.status = now->status;
      before.detail = now->detail;
    }
  }
  if (auto g = refine.stop_request.lock()) g->get().reset();
  announce_refining(app, meetings, refine, meeting_id);
  if (auto guard = store::db(meetings.db)) {
    const std::optional<std::string_view> detail = before.detail ? std::optional<std::string_view>(*before.detail) : std::nullopt;
    (void)notes::set_meeting_status(*guard->get(), meeting_id, store::MeetingStatus::Transcribing, detail);
  }
  session::emit_meeting(app, meetings, meeting_id);
  const auto started = Clock::now();

  Outcome outcome = NotRefined{"the refinement failed"};
  try {
    outcome = run_refinement({meeting_id, system_pcm, before.audio_base_ms, observations, app, meetings, refine, settings});
  } catch (const std::exception& e) {
    outcome = NotRefined{e.what()};
  }

  if (const auto* refined = std::get_if<Refined>(&outcome)) {
    core::log::info(kLogTarget, "meeting {}: transcript refined in {} ms — {}", meeting_id, core::ms_since(started, Clock::now()), refined->report);
  } else if (std::holds_alternative<NothingToRefine>(outcome)) {
    core::log::info(kLogTarget, "meeting {}: nothing to refine; the live lines stay", meeting_id);
  } else {
    core::log::warn(kLogTarget, "meeting {}: transcript not refined, the live lines stay: {}", meeting_id,
                    std::get<NotRefined>(outcome).reason);
  }
  set_refine_engine(refine, nullptr);
  if (auto guard = store::db(meetings.db)) {
    auto now = store::read_meeting(*guard->get(), meeting_id);
    if (now && now->status == store::MeetingStatus::Transcribing) {
      const std::optional<std::string_view> detail = before.detail ? std::optional<std::string_view>(*before.detail) : std::nullopt;
      (void)notes::set_meeting_status(*guard->get(), meeting_id, before.status, detail);
    }
  }
  announce_refining(app, meetings, refine, std::nullopt);
  session::emit_meeting(app, meetings, meeting_id);
  observations.reset();
}

}  // namespace vorbellix::meeting::refine
