// Arming at key-down.
#include <algorithm>
#include <future>

#include "audio/capture_thread.hpp"
#include "audio/input_devices.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/key_down.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/warmup.hpp"
#include "platform/shell.hpp"
#include "settings/modes.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds (1.9 ms gives 1). A `to` that is not later gives 0, since a
// negative count would become a huge unsigned number.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return to > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count())
                   : 0;
}

// Reading the title goes through the main thread, so it is asked for only when some mode matches
// on it.
bool wants_window_title(const std::vector<settings::Mode>& modes) {
  return std::any_of(modes.begin(), modes.end(), [](const settings::Mode& m) {
    return std::holds_alternative<settings::Matcher::WindowTitle>(m.match.kind);
  });
}

// Files the outcome of a press for both endings: open_error is empty when the recording runs and
// holds the reason when it does not.
void store_press(SharedState& state, std::optional<settings::Mode> mode, std::optional<std::string> open_error,
                 Clock::time_point pressed_at) {
  auto press = std::make_shared<ArmedPress>(ArmedPress{std::move(mode), std::move(open_error), pressed_at});
  if (auto g = state.armed.lock()) **g = std::move(press);
}

// The capture's hooks run on its thread; once the capture is let go (its stop flag raised) they
// deliver nothing more.
void add_hooks(audio::CaptureRequest& request, platform::Shell& app, bool may_stop_itself) {
  // The hooks keep their own copy of the flag pointer, because the request itself is moved into
  // the capture thread.
  const auto stop = request.stop;
  if (may_stop_itself) {
    // The stop is handed to the dictation worker instead of being run on the capture's thread,
    // which calls this hook.
    request.auto_stop = [stop, shell = &app] {
      if (!stop->load()) run_on_dictation_worker(*shell, stop_dictation);
    };
  }
  request.on_piece = [stop, shell = &app](std::uint32_t index, std::vector<float> samples, std::uint32_t rate) {
    if (!stop->load()) spawn_piece_transcription(*shell, Piece{index, std::move(samples), rate});
  };
  request.on_level = [stop, shell = &app](float rms) {
    if (!stop->load()) shell->emit("pipeline://level", core::json::Json{{"rms", rms}});
  };
}

void start_key_down_preparation(SharedState& state, const std::optional<settings::Mode>& mode) {
  // Starting a thread can throw when the system has none left. The preparation is not required for
  // recording, so the press carries on after a warning.
  try {
    state.threads.start({}, [job = KeyDownJob{&state, mode}](std::stop_token) { prepare_speech_at_key_down(job); });
  } catch (const std::system_error& e) {
    core::log::warn(kTarget, "could not start the key-down speech preparation: {}", e.what());
  }
}

}  // namespace

// Takes a press from idle to a running capture, or back again with a stored reason. Everything
// that can turn the press away happens before the Press event; after it, the path must end in
// MicOpen or in Fail and Reset, and both endings store the press. The call blocks until the
// capture thread reports or the open limit passes.
void arm_dictation(platform::Shell& app) {
  SharedState& state = shared_state(app);
  const auto clock = core::clock();
  // Read before any other work so that the logged delays include the lookups below.
  const auto t_press = clock->steady();

  if (const auto now = read_pipeline_state(state.pipeline); now != PipelineState::Idle) {
    core::log::debug(kTarget, "press ignored: pipeline is {}", state_label(now));
    // Cleared here too, or the flag of an ignored press would carry over to the next one.
    state.hands_free.store(false, std::memory_order_release);
    return;
  }
  // A command-mode target is set for the press that follows its arming; one left by a dictation
  // that never reached its finish would turn this press into command mode.
  if (auto g = state.command_target.lock()) **g = std::nullopt;
  const settings::Settings settings = settings_snapshot(state);
  // The exchange uses the flag up, so it applies to this press alone, even if the app turns out to
  // be suppressed.
  const bool hands_free = state.hands_free.exchange(false);
  const Services svc = services(state);

  FrontApp front = svc.front_app ? svc.front_app() : FrontApp{};
  front.input_language = main_thread_text(svc.keyboard_language);
  if (wants_window_title(settings.modes)) front.window_title = main_thread_text(svc.window_title);

  // Returning here leaves the pipeline idle, with no front app recorded and no press stored. An
  // app without a bundle id is not matched.
  if (front.bundle_id && std::find(settings.general.suppressed_apps.begin(), settings.general.suppressed_apps.end(),
                                   *front.bundle_id) != settings.general.suppressed_apps.end()) {
    core::log::info(kTarget, "dictation suppressed in {}", *front.bundle_id);
    return;
  }

  std::optional<settings::Mode> mode;
  // The pointer leads into the local settings, so the mode is copied for the jobs and the stored
  // press that outlive this call.
  if (const auto* m = settings::pick_mode(settings.modes, front.bundle_id, front.window_title)) mode = *m;
  const std::uint64_t frontmost_ms = ms_between(t_press, clock->steady());
  if (auto g = state.front_app.lock()) **g = front;

  apply_pipeline_event(state.pipeline, PipelineEvent::Press);
  if (settings.stt.active_provider == "local.auto") start_key_down_preparation(state, mode);

  audio::CaptureRequest request;
  const bool automatic = settings.stt.active_provider == "local.auto";
  if (automatic) {
    request.early_pass_after = kEarlyPassAfter;
    request.early_pass = [app = &app, mode](std::vector<float> samples, std::uint32_t rate) {
      detect_provisional_language(ProvisionalLanguageJob{app, mode, std::move(samples), rate});
    };
  }
  // A maximum of 0 sets no limit.
  if (settings.audio.max_recording_s > 0) request.max_length = std::chrono::seconds(settings.audio.max_recording_s);
  // Silence ends a recording only when it is hands-free and voice detection is on; otherwise the
  // timeout stays unset.
  if (hands_free && settings.audio.vad_enabled) {
    request.silence_timeout = std::chrono::milliseconds(settings.audio.silence_timeout_ms);
  }
  request.vad_enabled = settings.audio.vad_enabled;
  request.vad_sensitivity = settings.audio.vad_sensitivity;
  request.voice_model = svc.voice_model;
  request.input = svc.input;

  std::optional<audio::ChosenInputDevice> chosen;
  if (svc.input) chosen = audio::choose_input_device(*svc.input, settings.audio);
  if (chosen && chosen->reason == audio::DeviceChoiceReason::ExplicitMissing) {
    core::log::warn(kTarget, "the chosen microphone is not connected; using {} instead", chosen->name);
  }

  // Leftovers of the previous dictation go before the new capture starts; done later, this could
  // cancel the new recording's first pieces or wipe their language.
  if (auto g = state.ahead_pieces.lock()) {
    for (const auto& piece : **g) piece->cancel.cancel();
    (*g)->clear();
  }
  if (auto g = state.piece_language.lock()) (*g)->reset();

  bool warm = false;
  if (chosen) {
    request.device_id = chosen->id;
    std::shared_ptr<audio::WarmStream> parked;
    // The exchange empties the slot even when the parked stream belongs to another device. Such a
    // stream is not used, and this reference to it ends with the block.
    if (auto g = state.warm_stream.lock()) parked = std::exchange(**g, nullptr);
    if (parked && parked->device_id == chosen->id && parked->stream) {
      request.warm_stream = std::move(parked->stream);
      warm = true;
    }
  }

  const auto t_open = clock->steady();
  const auto stop = request.stop;
  // Must follow the limits set above: the automatic stop is installed only if one of them has a
  // value.
  add_hooks(request, app, request.max_length.has_value() || request.silence_timeout.has_value());

  std::optional<std::string> reason;
  if (!svc.input) {
    reason = audio::fmt_capture_error(audio::CaptureError{audio::CaptureError::Kind::NoDevice, {}, {}});
  } else {
    // The future has to be taken before the request is moved into the thread on the next line, as
    // the stop flag was.
    auto report = request.report.get_future();
    audio::CaptureThread thread = audio::capture_thread_entry(std::move(request));
    const auto limit = svc.open_limit.value_or(kMicOpenLimit);
    if (report.wait_for(limit) != std::future_status::ready) {
      // The thread is let go with its stop flag up, so that a device that opens late records nothing.
      stop->store(true);
      join_later(&state.threads, std::move(thread.thread));
      reason = std::string(kMicOpenTimeoutText);
    } else if (auto opened = report.get(); !opened) {
      stop->store(true);
      // This thread has already answered, so it is joined on the spot, unlike one that may still
      // be stuck opening the device.
      thread.thread.join();
      reason = opened.error();
    } else {
      // If opening begins 12 ms after the press and the answer comes at 60 ms, the log shows 60 ms
      // after the press and 48 ms for the opening.
      const auto answered = clock->steady();
      core::log::info(kTarget, "recording started: {} ({}); {} ms after the press — frontmost {} ms, {} {} ms",
                      chosen ? chosen->name : std::string("system default"),
                      audio::transport_label(chosen ? chosen->transport : audio::TransportKind::Other),
                      ms_between(t_press, answered), frontmost_ms, warm ? "warm stream" : "device opened in",
                      ms_between(t_open, answered));
      auto handle = std::make_shared<CaptureHandle>();
      handle->device_id = chosen ? std::optional<std::string>(chosen->id) : std::nullopt;
      handle->started_at = answered;
      handle->stop = stop;
      handle->thread = std::move(thread);
      handle->threads = &state.threads;
      std::shared_ptr<CaptureHandle> previous;
      // The handles are swapped under the lock, but the old one is released after it, so its
      // destructor does not run while the lock is held.
      if (auto g = state.capture.lock()) previous = std::exchange(**g, std::move(handle));
      previous.reset();
      apply_pipeline_event(state.pipeline, PipelineEvent::MicOpen);
      store_press(state, std::move(mode), std::nullopt, t_press);
      return;
    }
  }
  core::log::warn(kTarget, "the microphone did not open at the press: {}", *reason);
  // Both events are applied back to back so that the failed press does not leave the pipeline in
  // its failed state; the reason survives in the stored press.
  apply_pipeline_event(state.pipeline, PipelineEvent::Fail);
  apply_pipeline_event(state.pipeline, PipelineEvent::Reset);
  store_press(state, std::move(mode), std::move(reason), t_press);
}

bool is_armed(platform::Shell& app) {
  // Also true after a press whose microphone did not open, since that one is stored as well. A
  // lock that cannot be taken counts as not armed.
  auto g = shared_state(app).armed.lock();
  return g && **g != nullptr;
}

}  // namespace vorbellix::pipeline
