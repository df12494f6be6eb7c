// The stop stage: the recording taken from the capture and handed to the finishing task; and
// cancelling a dictation.
#include <functional>
#include <future>
#include <system_error>

#include "audio/feedback.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "core/runtime.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/events.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/internal/warmup.hpp"
#include "platform/shell.hpp"
#include "pipeline/stages.hpp"
#include "settings/modes.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

std::shared_ptr<CaptureHandle> take_capture(SharedState& state) {
  auto g = state.press.capture.lock();
  if (!g) return nullptr;
  return std::exchange(**g, nullptr);
}

void send_state(platform::Shell& app, PipelineState s) {
  (void)emit_pipeline_state(app, StatePayload{"", s, std::nullopt, std::nullopt});
}

// Tells the page when the speech model the launch warm-up loads is ready, or after 90 s. The
// waiter runs on the state's threads, which are joined (stop requested) before the shell goes.
void start_speech_model_waiter(platform::Shell& app, SharedState& state) {
  try {
    state.threads.start({}, [shell = &app, s = &state](std::stop_token stop) {
      wait_for_speech_model(*shell, s->dictation.warmup, *s->clock, stop);
    });
  } catch (const std::system_error&) {
    (void)emit_bool_event(app, kPreparingEvent, false);
  }
}

// The finishing task holds the shell while it runs, and a shell that went before it began
// finishes nothing. The job owns a recording that cannot be copied; the task owns the job.
void start_finishing(DictationJob job) {
  auto owned = std::make_shared<DictationJob>(std::move(job));
  const platform::ShellRef shell = owned->app != nullptr ? owned->app->ref() : platform::ShellRef();
  core::Runtime::global().spawn([owned, shell] {
    const auto use = shell.lock();
    if (use) finish_dictation(std::move(*owned));
  });
}

// What the press left for the stop: the capture, and whether it was the assistant's or the
// translate shortcut's.
struct Released {
  std::shared_ptr<CaptureHandle> capture;
  bool assistant = false;
  std::optional<settings::Transform> translate;
};

// The capture of the press, unless there is none or it is a stray tap (then the dictation ends).
std::optional<Released> take_release(platform::Shell& app, SharedState& state) {
  if (auto g = state.press.armed.lock()) (*g)->reset();
  Released r;
  r.capture = take_capture(state);
  if (!r.capture) return std::nullopt;
  r.assistant = state.press.assistant_pending.exchange(false);
  const settings::Settings snapshot = settings_snapshot(state);
  if (state.press.translate_pending.exchange(false)) r.translate = translate_to_mode(snapshot.hotkeys.translate_to);

  const std::uint64_t held_ms = core::whole_ms<std::uint32_t>(state.clock->steady() - r.capture->started_at);
  if (held_ms >= snapshot.audio.min_recording_ms) {
    play_cue(app, audio::feedback::SoundCue::Stop, snapshot.general.sounds);
    return r;
  }
  core::log::info(kTarget, "stray tap: {} ms is under the {} ms minimum, discarded", held_ms,
                  snapshot.audio.min_recording_ms);
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Cancel);
  end_dictation(app);
  refresh_bar(app, BarLook::Plain);
  r.capture.reset();  // let go without joining: its stop flag is raised
  return std::nullopt;
}

// The language the mode of the front application asks for, else the speech settings' one.
std::optional<std::string> dictation_language(SharedState& state, const settings::Settings& settings) {
  front_app::FrontApp front;
  if (auto g = state.front.front_app.lock()) front = **g;
  const auto* mode = settings::pick_mode(settings.modes, front.bundle_id, front.window_title);
  return mode && mode->language ? mode->language : settings.stt.language;
}

struct SpeechChoice {
  std::optional<SpeechRoute> route;
  std::shared_ptr<stt::SttEngine> engine;
};

// The automatic route, else the one engine for the language; none (the dictation ends with the
// error) when no engine can take it.
std::optional<SpeechChoice> choose_speech(platform::Shell& app, SharedState& state, const settings::Settings& settings,
                                          const ProviderAvailability& available) {
  SpeechChoice choice;
  choice.route = plan_speech_route(state, settings);
  if (choice.route) return choice;
  auto found = no_speech_engine_message(state.speech, settings, dictation_language(state, settings), available);
  if (auto* message = std::get_if<std::string>(&found)) {
    apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Fail);
    emit_pipeline_error(app, "model", *message, std::string("Open Settings to download one"));
    apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Reset);
    end_dictation(app);
    refresh_bar(app, BarLook::Plain);
    return std::nullopt;
  }
  choice.engine = std::get<std::shared_ptr<stt::SttEngine>>(std::move(found));
  return choice;
}

// A local engine still loading by the launch warm-up: the page is told the dictation waits for it.
void note_warmup(platform::Shell& app, SharedState& state, const SpeechChoice& choice) {
  bool loading = false;
  if (choice.route || choice.engine->capabilities().runs_locally) {
    std::lock_guard<std::mutex> l(state.dictation.warmup.m);
    loading = state.dictation.warmup.state == 1;
  }
  if (!loading) return;
  core::log::info(kTarget, "dictation waits for the speech model's warm-up");
  (void)emit_bool_event(app, kPreparingEvent, true);
  start_speech_model_waiter(app, state);
}

using Recorded = std::expected<CapturedAudio, DictationError>;

// The capture thread's result as the dictation takes it; a thread that panicked gives its text.
template <class Get>
Recorded collect(Get&& get) {
  try {
    return VX_TRY_AS(get(), [](const audio::CaptureError& e) {
      return DictationError{DictationError::Kind::Audio, audio::fmt_capture_error(e)};
    });
  } catch (...) {
    return std::unexpected(DictationError{DictationError::Kind::Audio, std::string(kCapturePanicText)});
  }
}

// The recording of a capture whose stop flag is up, handed to `receive` the moment the capture
// thread has made it, on that thread (or here, when it has made it already), so that the recording
// waits neither for this thread to wake nor for the capture thread to end. Then the capture thread
// is joined. Without a thread, the empty recording is handed on here.
void hand_recording(std::shared_ptr<CaptureHandle> handle, std::function<void(Recorded)> receive) {
  if (!handle->thread) return receive(CapturedAudio{});
  audio::CaptureThread thread = std::move(*handle->thread);
  handle->thread.reset();
  thread.result.hand_to([receive = std::move(receive)](std::future<audio::CaptureResult> ready) {
    receive(collect([&] { return ready.get(); }));
  });
  if (thread.thread.joinable()) thread.thread.join();
}

}  // namespace

std::expected<CapturedAudio, DictationError> stop_capture(std::shared_ptr<CaptureHandle> handle) {
  if (!handle) return CapturedAudio{};
  handle->stop->store(true);
  if (!handle->thread) return CapturedAudio{};
  audio::CaptureThread thread = std::move(*handle->thread);
  handle->thread.reset();
  if (thread.thread.joinable()) thread.thread.join();
  return collect([&] { return thread.result.get(); });
}

void park_warm_stream(SharedState& state, const std::string& device_id, std::unique_ptr<audio::CaptureStream> stream) {
  auto g = state.press.warm_stream.lock();
  if (!g) return;  // the stream closes as it goes out of scope
  **g = std::make_shared<audio::WarmStream>(audio::WarmStream{device_id, std::move(stream)});
}

void stop_recording(platform::Shell& app, std::function<void(DictationJob)> finish) {
  SharedState& state = shared_state(app);
  const auto& clock = state.clock;
  StageTimings timings;
  timings.mark = clock->steady();
  auto released = take_release(app, state);
  if (!released) return;

  const auto device_id = released->capture->device_id;
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Release);
  send_state(app, PipelineState::Finalizing);
  const std::uint64_t generation = state.dictation.cancel_generation.load();
  const std::uint64_t recording_ms = core::whole_ms<std::uint32_t>(clock->steady() - released->capture->started_at);
  // The capture thread drains the last samples while the job is made; the recording joins the job
  // when it is ready.
  released->capture->stop->store(true);
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Transcribe);
  send_state(app, PipelineState::Transcribing);

  // One look at the downloaded models serves the settings and the engine choice.
  const DownloadedNow downloaded = downloaded_now(state.speech.keys);
  EffectiveSettings effective = effective_settings(settings_snapshot(state), downloaded.available, downloaded.text_models);
  auto speech = choose_speech(app, state, effective.settings, downloaded.available);
  if (!speech) {
    (void)stop_capture(std::move(released->capture));
    return;
  }
  note_warmup(app, state, *speech);
  auto job = std::make_shared<DictationJob>(DictationJob{
      .settings = std::move(effective.settings),
      .app = &app,
      .timings = std::move(timings),
      .substitutions = std::move(effective.substitutions),
      .audio = CapturedAudio{},
      .device_id = device_id,
      .route = std::move(speech->route),
      .engine = std::move(speech->engine),
      .translate_transform = std::move(released->translate),
      .recording_ms = recording_ms,
      .cancel_generation = generation,
      .assistant = released->assistant,
  });
  hand_recording(std::move(released->capture), [job, finish = std::move(finish)](Recorded recorded) {
    job->audio = std::move(recorded);
    finish(std::move(*job));
  });
}

void stop_dictation(platform::Shell& app) { stop_recording(app, start_finishing); }

void cancel_recording(platform::Shell& app) {
  SharedState& state = shared_state(app);
  state.press.assistant_pending.store(false);
  state.press.translate_pending.store(false);
  std::shared_ptr<ArmedPress> press;
  if (auto g = state.press.armed.lock()) press = std::exchange(**g, nullptr);
  const bool begun = press == nullptr;
  auto capture = take_capture(state);
  if (!capture) return;

  const auto ran = core::whole_ms<std::uint32_t>(state.clock->steady() - capture->started_at);
  if (begun) {
    core::log::info(kTarget, "recording discarded after {} ms: the hold was a keyboard combination", ran);
  } else {
    core::log::debug(kTarget, "armed press let go after {} ms: a tap or a keyboard combination", ran);
  }
  const auto device_id = capture->device_id;
  auto result = stop_capture(std::move(capture));
  if (result && result->stream && device_id) park_warm_stream(state, *device_id, std::move(result->stream));
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Cancel);
  if (begun) {
    end_dictation(app);
    refresh_bar(app, BarLook::Plain);
  }
}

void cancel_dictation(platform::Shell& app) {
  SharedState& state = shared_state(app);
  if (read_pipeline_state(state.dictation.pipeline) == PipelineState::Idle) return;
  state.dictation.cancel_generation.fetch_add(1);
  bool recording = false;
  if (auto g = state.press.capture.lock()) recording = **g != nullptr;
  if (recording) {
    core::log::info(kTarget, "cancelled by the user while recording");
    cancel_recording(app);
    return;
  }
  core::log::info(kTarget, "cancelled by the user mid-pipeline; the result will not be injected");
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Cancel);
  end_dictation(app);
  refresh_bar(app, BarLook::Plain);
}

}  // namespace vorbellix::pipeline
