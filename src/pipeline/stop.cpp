// Stopping and cancelling a dictation.
#include <system_error>

#include "audio/feedback.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/events.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/warmup.hpp"
#include "platform/shell.hpp"
#include "settings/modes.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

using Clock = std::chrono::steady_clock;

// Returns 0 when now is not later than from; a negative difference cast to unsigned would become a
// huge duration. Fractions of a millisecond are cut off.
std::uint64_t ms_since(Clock::time_point from, Clock::time_point now) {
  return now > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count())
                    : 0;
}

// Swapping in null under the lock gives the handle to one caller only. When a stop and a cancel
// meet, the second gets null and returns without touching the recording.
std::shared_ptr<CaptureHandle> take_capture(SharedState& state) {
  auto g = state.capture.lock();
  if (!g) return nullptr;
  return std::exchange(**g, nullptr);
}

void send_state(platform::Shell& app, PipelineState s) {
  (void)emit_pipeline_state(app, StatePayload{"", s, std::nullopt, std::nullopt});
}

// Tells the page when the speech model the launch warm-up loads is ready, or after 90 s. The
// waiter runs on the state's threads, which are joined (stop requested) before the shell goes.
void start_speech_model_waiter(platform::Shell& app, SharedState& state) {
  // If no thread can be started, nobody would wait for the model, so the preparing notice sent
  // just before by stop_dictation is withdrawn at once.
  try {
    state.threads.start({}, [shell = &app, s = &state](std::stop_token stop) {
      wait_for_speech_model(*shell, s->warmup, stop);
    });
  } catch (const std::system_error&) {
    (void)emit_bool_event(app, kPreparingEvent, false);
  }
}

// Until the finishing stages are part of the build, a stopped dictation ends here.
void finish_unavailable(DictationJob job) {
  core::log::warn(kTarget, "finishing a dictation is not available in this build; the recording is dropped");
  SharedState& state = shared_state(*job.app);
  // Cancel leads to Idle from whatever state the pipeline is in, so the next press is accepted.
  apply_pipeline_event(state.pipeline, PipelineEvent::Cancel);
  end_dictation(*job.app);
  refresh_bar(*job.app, 0);
}

void spawn_finish(SharedState& state, DictationJob job) {
  auto finish = services(state).finish;
  if (!finish) finish = finish_unavailable;
  // The job owns a recording that cannot be copied; the task owns the job. It holds the shell
  // while it runs, and a shell that went before it began finishes nothing.
  auto owned = std::make_shared<DictationJob>(std::move(job));
  const platform::ShellRef shell = owned->app != nullptr ? owned->app->ref() : platform::ShellRef();
  core::Runtime::global().spawn([finish = std::move(finish), owned, shell] {
    const auto use = shell.lock();
    if (use) finish(std::move(*owned));
  });
}

}  // namespace

// Ends the capture thread and collects its result. A missing handle or a handle without a thread
// counts as success with empty audio, not as an error.
std::expected<CapturedAudio, DictationError> stop_capture(std::shared_ptr<CaptureHandle> handle) {
  if (!handle) return CapturedAudio{};
  // The flag must be raised before the join below, which would otherwise wait for a thread that
  // was never asked to stop.
  handle->stop->store(true);
  if (!handle->thread) return CapturedAudio{};
  // The thread is moved out and the handle's slot cleared, so a second call with the same handle
  // returns empty audio instead of joining again.
  audio::CaptureThread thread = std::move(*handle->thread);
  handle->thread.reset();
  if (thread.thread.joinable()) thread.thread.join();
  // An exception from fetching the result becomes an ordinary Audio error, so callers handle it
  // like a reported capture failure.
  try {
    auto result = thread.result.get();
    if (!result) return std::unexpected(DictationError{DictationError::Kind::Audio, audio::fmt_capture_error(result.error())});
    return *std::move(result);
  } catch (...) {
    return std::unexpected(DictationError{DictationError::Kind::Audio, std::string(kCapturePanicText)});
  }
}

// Keeps an open stream together with the id of its device; the reference to a stream parked
// earlier is replaced.
void park_warm_stream(SharedState& state, const std::string& device_id, std::unique_ptr<audio::CaptureStream> stream) {
  auto g = state.warm_stream.lock();
  if (!g) return;  // the stream closes as it goes out of scope
  **g = std::make_shared<audio::WarmStream>(audio::WarmStream{device_id, std::move(stream)});
}

void stop_dictation(platform::Shell& app) {
  SharedState& state = shared_state(app);
  const auto clock = core::clock();
  // Read before any other work, so the first recorded stage counts from the key release.
  const auto t_up = clock->steady();
  StageTimings timings;
  timings.mark = t_up;

  // An empty armed slot is what cancel_recording takes as a sign that the recording has begun.
  if (auto g = state.armed.lock()) (*g)->reset();
  auto capture = take_capture(state);
  if (!capture) return;

  // exchange reads and clears the flag in one step, so the request applies to this dictation and
  // does not carry over to the next.
  const bool assistant = state.assistant_pending.exchange(false);
  const settings::Settings snapshot = settings_snapshot(state);
  std::optional<settings::Transform> translate;
  if (state.translate_pending.exchange(false)) translate = translate_to_mode(snapshot.hotkeys.translate_to);

  const std::uint64_t held_ms = ms_since(capture->started_at, clock->steady());
  // The minimum itself is long enough: with a minimum of 300 ms, a hold of 299 ms is discarded and
  // one of 300 ms goes on.
  if (held_ms < snapshot.audio.min_recording_ms) {
    core::log::info(kTarget, "stray tap: {} ms is under the {} ms minimum, discarded", held_ms,
                    snapshot.audio.min_recording_ms);
    apply_pipeline_event(state.pipeline, PipelineEvent::Cancel);
    end_dictation(app);
    refresh_bar(app, 0);
    capture.reset();  // let go without joining: its stop flag is raised
    return;
  }

  play_cue(app, audio::feedback::SoundCue::Stop, snapshot.general.sounds);
  // Copied now because capture is moved away below.
  const auto device_id = capture->device_id;
  apply_pipeline_event(state.pipeline, PipelineEvent::Release);
  send_state(app, PipelineState::Finalizing);
  // Read before stop_capture, which can block on the join. A cancel during that wait raises the
  // shared counter, say from 4 to 5, while the job still carries 4 and can be told apart as
  // cancelled.
  const std::uint64_t generation = state.cancel_generation.load();
  // Also taken before the join, so the time spent ending the thread is not counted as recording.
  const std::uint64_t recording_ms = ms_since(capture->started_at, clock->steady());
  auto recorded = stop_capture(std::move(capture));
  // If a cancel has already set the state to Idle, this event does not fit and is ignored.
  apply_pipeline_event(state.pipeline, PipelineEvent::Transcribe);
  send_state(app, PipelineState::Transcribing);

  // The settings are taken afresh once the capture has ended; the earlier snapshot served the
  // minimum length, the sound and the translation.
  EffectiveSettings effective = effective_settings(settings_snapshot(state));
  std::optional<std::string> language;
  {
    // The front app is copied, so its lock is not held while a mode is picked. If the lock is
    // poisoned, the default value is used.
    FrontApp front;
    if (auto g = state.front_app.lock()) front = **g;
    const auto* mode = settings::pick_mode(effective.settings.modes, front.bundle_id, front.window_title);
    // A language set by the matching mode wins over the general speech setting.
    language = mode && mode->language ? mode->language : effective.settings.stt.language;
  }

  std::shared_ptr<stt::SttEngine> engine;
  // Either a route is planned or an engine is looked up: with a route, engine stays null.
  std::optional<SpeechRoute> route = plan_speech_route(state, effective.settings);
  if (!route) {
    auto found = no_speech_engine_message(effective.settings, language, provider_context());
    if (auto* message = std::get_if<std::string>(&found)) {
      // Fail and Reset come as a pair around the error message: the first moves the state to
      // Error, the second back to Idle, without which the next press would be ignored.
      apply_pipeline_event(state.pipeline, PipelineEvent::Fail);
      emit_pipeline_error(app, "model", *message, std::string("Open Settings to download one"));
      apply_pipeline_event(state.pipeline, PipelineEvent::Reset);
      end_dictation(app);
      refresh_bar(app, 0);
      return;
    }
    engine = std::get<std::shared_ptr<stt::SttEngine>>(std::move(found));
  }

  bool loading = false;
  // The route is tested first because engine is null when there is one.
  if (route || engine->capabilities().runs_locally) {
    // Only the flag is read under the mutex, which is released before the event is sent and the
    // waiter starts.
    std::lock_guard<std::mutex> l(state.warmup.m);
    loading = state.warmup.state == 1;
  }
  if (loading) {
    core::log::info(kTarget, "dictation waits for the speech model's warm-up");
    (void)emit_bool_event(app, kPreparingEvent, true);
    start_speech_model_waiter(app, state);
  }

  // The job takes over the settings, audio, route and engine, so these locals must not be used
  // afterwards. The recording goes along whether it holds audio or a capture error.
  DictationJob job{
      .settings = std::move(effective.settings),
      .app = &app,
      .timings = std::move(timings),
      .substitutions = std::move(effective.substitutions),
      .audio = std::move(recorded),
      .device_id = device_id,
      .route = std::move(route),
      .engine = std::move(engine),
      .translate_transform = std::move(translate),
      .recording_ms = recording_ms,
      .cancel_generation = generation,
      .assistant = assistant,
  };
  spawn_finish(state, std::move(job));
}

// Discards a running capture, whether the press was still armed or the recording had begun. The
// pending flags are cleared first, even when there is no capture to drop.
void cancel_recording(platform::Shell& app) {
  SharedState& state = shared_state(app);
  state.assistant_pending.store(false);
  state.translate_pending.store(false);
  std::shared_ptr<ArmedPress> press;
  // A press still in the slot means that the recording had not begun yet; taking it out also
  // disarms it.
  if (auto g = state.armed.lock()) press = std::exchange(**g, nullptr);
  const bool begun = press == nullptr;
  auto capture = take_capture(state);
  if (!capture) return;

  const auto ran = ms_since(capture->started_at, core::clock()->steady());
  if (begun) {
    core::log::info(kTarget, "recording discarded after {} ms: the hold was a keyboard combination", ran);
  } else {
    core::log::debug(kTarget, "armed press let go after {} ms: a tap or a keyboard combination", ran);
  }
  const auto device_id = capture->device_id;
  auto result = stop_capture(std::move(capture));
  // The stream is kept only if the capture ended without an error and its device is known.
  if (result && result->stream && device_id) park_warm_stream(state, *device_id, std::move(result->stream));
  apply_pipeline_event(state.pipeline, PipelineEvent::Cancel);
  // For a press that was only armed, the pipeline state is reset and the rest is left alone.
  if (begun) {
    end_dictation(app);
    refresh_bar(app, 0);
  }
}

void cancel_dictation(platform::Shell& app) {
  SharedState& state = shared_state(app);
  if (read_pipeline_state(state.pipeline) == PipelineState::Idle) return;
  // Raised before looking at the capture, so a stop_dictation already under way holds an outdated
  // number.
  state.cancel_generation.fetch_add(1);
  bool recording = false;
  // The lock is released at the end of this statement; cancel_recording takes the same lock again
  // through take_capture.
  if (auto g = state.capture.lock()) recording = **g != nullptr;
  if (recording) {
    core::log::info(kTarget, "cancelled by the user while recording");
    cancel_recording(app);
    return;
  }
  core::log::info(kTarget, "cancelled by the user mid-pipeline; the result will not be injected");
  // With no capture left to stop, returning to Idle makes later events of the abandoned dictation
  // unfitting until a new press.
  apply_pipeline_event(state.pipeline, PipelineEvent::Cancel);
  end_dictation(app);
  refresh_bar(app, 0);
}

}  // namespace vorbellix::pipeline
