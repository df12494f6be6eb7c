// The finishing task's first stage: the recording checked and the read-ahead joined, then the tail
// transcribed and shaped.
#include <algorithm>
#include <limits>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/dictation/finishing.hpp"
#include "pipeline/events.hpp"
#include "pipeline/internal/auto_route.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"
#include "settings/modes.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

// Takes the started pieces out of the shared state and waits for each in turn. The lock is
// released at the end of the if, before the blocking get(), so other users of the list aren't held
// up. A piece that fails keeps its place as an error entry, so the result has one outcome per task
// in the same order.
std::vector<PieceOutcome> await_pieces(SharedState& state) {
  std::vector<std::shared_ptr<PieceTask>> tasks;
  if (auto g = state.press.ahead_pieces.lock()) tasks = std::exchange(**g, {});
  std::vector<PieceOutcome> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) {
    // get() on a future without a shared state is undefined, so a task that never started has to
    // be caught before the call.
    if (!t->result.valid()) {
      out.push_back(std::unexpected(std::string("the piece task was never started")));
      continue;
    }
    try {
      out.push_back(t->result.get());
    } catch (const std::exception& e) {
      out.push_back(std::unexpected(std::string(e.what())));
    }
  }
  return out;
}

// Takes the task out under the lock and waits for it outside. A lock that can't be had, no task
// and a task that throws all give nullopt, so a failure here costs the dictation nothing but the
// early result.
std::optional<polish::CleanedStretches> await_clean_ahead(SharedState& state) {
  std::shared_ptr<AheadTask> task;
  if (auto g = state.press.ahead_task.lock()) task = std::exchange(**g, nullptr);
  if (!task) return std::nullopt;
  try {
    return task->result();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unavailable lock or an empty history gives an empty list, so the dictation goes on without
// this hint. The lock is held while the query runs, since the connection belongs to the guarded
// value.
std::vector<std::string> history_languages(SharedState& state) {
  auto g = state.history.lock();
  if (!g || !(*g)->has_value()) return {};
  return recent_history_languages((**g)->conn);
}

// The dictation's own route: the engine the stop chose, or the automatic route over a fresh plan.
std::optional<shape::Route> speech_route(const DictationJob& job) {
  // A fixed engine wins over the automatic route. With neither there is no route, which
  // transcribe_tail turns into an error.
  if (job.engine) return shape::Route(job.engine);
  if (!job.route) return std::nullopt;
  shape::AutoRoute route;
  route.languages = job.route->languages();
  route.router = session::plan_router(job.route->auto_route);
  route.previous_language = job.route->previous_language;
  route.keyboard_language = job.route->keyboard_language;
  route.dictation_language = job.route->dictation_language;
  return shape::Route(std::move(route));
}

// Until the application plugs in its effects, a stopped dictation ends here.
void finish_unavailable(DictationJob job) {
  core::log::warn(kTarget, "finishing a dictation is not available in this build; the recording is dropped");
  SharedState& state = shared_state(*job.app);
  // The event goes first, so the pipeline's own state has moved on before the idle state is sent
  // and the bar is redrawn.
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Cancel);
  end_dictation(*job.app);
  refresh_bar(*job.app, BarLook::Plain);
}

// A failed recording ends the dictation; a sound one keeps its stream warm for the next press.
bool check_recording(DictationRun& run) {
  if (!run.job.audio) {
    // Fail comes before the message and Reset after it, so the error is reported while the
    // pipeline is in its failed state. Returning false tells transcribe to stop, because the
    // dictation has already been ended here.
    run.apply(PipelineEvent::Fail);
    run.error("audio", run.job.audio.error().message());
    run.apply(PipelineEvent::Reset);
    run.end();
    return false;
  }
  CapturedAudio& audio = *run.job.audio;
  check_microphone_delivery(audio.samples.size(), audio.sample_rate, run.job.recording_ms, audio.reopens,
                            audio.overruns);
  if (audio.stream) {
    // Without a device id there is no key to park the stream under, so it is released at once
    // instead.
    if (run.job.device_id) {
      park_warm_stream(run.state, *run.job.device_id, std::move(audio.stream));
    } else {
      audio.stream.reset();
    }
  }
  return true;
}

// The tail after what the read-ahead covered, transcribed and shaped over the route.
core::Result<shape::ShapedTranscript, DictationError> transcribe_tail(DictationRun& run, const JoinedPieces& pieces,
                                                                      std::vector<std::string> recent) {
  auto route = speech_route(run.job);
  // message() puts the kind in front, so this reaches the user as "transcription: no speech
  // engine".
  if (!route) return std::unexpected(DictationError{DictationError::Kind::Transcription, "no speech engine"});
  const CapturedAudio& audio = *run.job.audio;
  // Clamped because an offset past the end would make the iterator below invalid. With 48,000
  // samples and 50,000 covered, the tail starts at 48,000 and is empty.
  const auto tail_from = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(pieces.covered, audio.samples.size()));
  shape::ShapeRequest request;
  request.samples.assign(audio.samples.begin() + tail_from, audio.samples.end());
  request.sample_rate = audio.sample_rate;
  // The text already read ahead travels with the tail, so the shaping sees the whole dictation and
  // not only its last part.
  request.readahead_text = pieces.text;
  request.readahead_language = pieces.language;
  request.route = std::move(*route);
  request.mode_language = run.mode ? run.mode->language : std::nullopt;
  request.recent_languages = std::move(recent);
  request.confirmed_keyboard_language = run.front.input_language;
  request.state = try_shared_state(run.shell);
  request.cancel_generation = run.job.cancel_generation;
  return shape::transcribe_and_shape(std::move(request), run.job.settings);
}

// No speech ends the dictation quietly; any other failure with the error and its cue.
void end_untranscribed(const DictationRun& run, const DictationError& error) {
  // This path sends no error event and plays no cue, since saying nothing isn't treated as a
  // fault.
  if (error.kind == DictationError::Kind::NoSpeech) {
    run.apply(PipelineEvent::Cancel);
    run.end();
    run.bar(BarLook::Plain);
    return;
  }
  run.apply(PipelineEvent::Fail);
  run.error("stt", error.message());
  run.cue_error();
  run.apply(PipelineEvent::Reset);
  run.end();
}

// The sub-steps the transcript brings, and the language it settled on told to the page.
void note_transcript(DictationRun& run, const JoinedPieces& pieces) {
  // Needs run.shaped to be set, so it may run only after a successful transcription.
  shape::ShapedTranscript& shaped = *run.shaped;
  const CapturedAudio& audio = *run.job.audio;
  // The recording's length is the whole hold's, not only the tail's that was left to transcribe.
  const std::uint64_t rate = audio.sample_rate > 1 ? audio.sample_rate : 1;
  // Multiplied in 64 bits before the division to keep the fraction of a second: 40,000 samples at
  // 16,000 per second give 2500 ms. The rate is at least 1, so a zero rate can't divide by zero.
  record_stage_ms(shaped.substeps, StageKey::Recording,
                  saturate(static_cast<std::uint64_t>(audio.samples.size()) * 1000 / rate));
  if (auto it = shaped.substeps.find(StageKey::Prepare); it != shaped.substeps.end())
    run.job.timings.substep("prepare", it->second);
  run.job.timings.substep("rules", shaped.rules_ms);
  // The check on current() keeps a cancelled dictation from changing the language the page shows.
  if (shaped.routing && run.current()) {
    (void)shape::emit_pipeline_language(run.shell, session::primary_language(shaped.routing->decision),
                                        session::is_low_confidence(shaped.routing->decision));
  }
  // Zero means no background time to show, so the step is left out rather than recorded as 0 ms.
  if (pieces.elapsed_ms != 0) record_stage_ms(shaped.substeps, StageKey::SttBackground, pieces.elapsed_ms);
}

}  // namespace

// The shell is read through the member job because j has already been moved from. This relies on
// job being declared before shell, as members are initialised in order of declaration.
DictationRun::DictationRun(DictationJob j, SharedState& s, std::shared_ptr<AppEffects> a)
    : job(std::move(j)), shell(*job.app), state(s), effects(std::move(a)) {}

// The job carries the cancel generation it belongs to. Once the shared counter differs, the
// helpers below do nothing, so a cancelled run can go on to its end without touching the state,
// bar or sounds of what came after it.
bool DictationRun::current() const { return state.dictation.cancel_generation.load() == job.cancel_generation; }
void DictationRun::apply(PipelineEvent e) const {
  if (current()) apply_pipeline_event(state.dictation.pipeline, e);
}
void DictationRun::send_state(PipelineState s) const {
  if (current()) (void)emit_pipeline_state(shell, {"", s, std::nullopt, std::nullopt});
}
void DictationRun::error(std::string_view code, std::string message) const {
  if (current()) emit_pipeline_error(shell, code, std::move(message), std::nullopt);
}
void DictationRun::cue_error() const {
  if (current()) play_cue(shell, audio::feedback::SoundCue::Error, job.settings.general.sounds);
}
void DictationRun::end() const {
  if (current()) end_dictation(shell);
}
void DictationRun::bar(BarLook look) const {
  if (current()) refresh_bar(shell, look);
}

// The state reference is taken before the job is moved away. Without effects the job is handed to
// finish_unavailable, which still returns the pipeline to idle.
void finish_dictation(DictationJob job) {
  SharedState& state = shared_state(*job.app);
  auto effects = services(state)->effects;
  if (!effects) return finish_unavailable(std::move(job));
  DictationRun run(std::move(job), state, std::move(effects));
  transcribe(run);
}

// Runs the stage in a fixed order: the recording is checked before anything reads its samples, and
// the front application is known before the mode is picked from it. Each early return has already
// ended the dictation, and success hands the run on to gate.
void transcribe(DictationRun& run) {
  if (!check_recording(run)) return;
  // If the lock can't be had, run.front keeps the value it was built with.
  if (auto g = run.state.front.front_app.lock()) run.front = **g;
  if (const auto* m = settings::pick_mode(run.job.settings.modes, run.front.bundle_id, run.front.window_title))
    run.mode = *m;
  std::vector<std::string> recent = history_languages(run.state);
  const CapturedAudio& audio = *run.job.audio;
  const JoinedPieces pieces = join_pieces(await_pieces(run.state), audio.piece_end, audio.samples.size());
  // Marked after the pieces were awaited, so waiting for the read-ahead counts towards "stop" and
  // not towards "stt".
  run.job.timings.stage("stop", run.state.clock->steady());

  auto shaped = transcribe_tail(run, pieces, std::move(recent));
  run.job.timings.stage("stt", run.state.clock->steady());
  if (!shaped) return end_untranscribed(run, shaped.error());
  run.shaped = std::move(*shaped);
  note_transcript(run, pieces);
  // Awaited only once there is a transcript, so a failed transcription is reported without waiting
  // for it.
  run.cleaned_ahead = await_clean_ahead(run.state);
  gate(run);
}

}  // namespace vorbellix::pipeline
