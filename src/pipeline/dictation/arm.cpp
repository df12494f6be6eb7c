// The arm stage, at key-down: the front application noted and the microphone opened.
#include <algorithm>
#include <future>

#include "audio/capture_thread.hpp"
#include "audio/input_devices.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/internal/key_down.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/internal/warmup.hpp"
#include "platform/shell.hpp"
#include "pipeline/stages.hpp"
#include "settings/modes.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

using Clock = std::chrono::steady_clock;

bool wants_window_title(const std::vector<settings::Mode>& modes) {
  return std::any_of(modes.begin(), modes.end(), [](const settings::Mode& m) {
    return std::holds_alternative<settings::Matcher::WindowTitle>(m.match.kind);
  });
}

void store_press(SharedState& state, std::optional<settings::Mode> mode, std::optional<std::string> open_error,
                 Clock::time_point pressed_at) {
  auto press = std::make_shared<ArmedPress>(ArmedPress{std::move(mode), std::move(open_error), pressed_at});
  if (auto g = state.press.armed.lock()) **g = std::move(press);
}

// The capture's hooks run on its thread; once the capture is let go (its stop flag raised) they
// deliver nothing more.
void add_hooks(audio::CaptureRequest& request, platform::Shell& app, bool may_stop_itself) {
  const auto stop = request.stop;
  if (may_stop_itself) {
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
  try {
    state.threads.start({}, [job = KeyDownJob{&state, mode}](std::stop_token) { prepare_speech_at_key_down(job); });
  } catch (const std::system_error& e) {
    core::log::warn(kTarget, "could not start the key-down speech preparation: {}", e.what());
  }
}

// The application in front as the press finds it, with its keyboard's input language and, when a
// mode matches window titles, its window's title; none in a suppressed application.
std::optional<front_app::FrontApp> front_at_press(const Services& svc, const settings::Settings& settings) {
  front_app::FrontApp front = svc.front_app ? svc.front_app() : front_app::FrontApp{};
  front.input_language = main_thread_text(svc.keyboard_language);
  if (wants_window_title(settings.modes)) front.window_title = main_thread_text(svc.window_title);
  const auto& suppressed = settings.general.suppressed_apps;
  if (front.bundle_id && std::find(suppressed.begin(), suppressed.end(), *front.bundle_id) != suppressed.end()) {
    core::log::info(kTarget, "dictation suppressed in {}", *front.bundle_id);
    return std::nullopt;
  }
  return front;
}

audio::CaptureRequest capture_request(platform::Shell& app, const settings::Settings& settings, const Services& svc,
                                      bool hands_free, const std::optional<settings::Mode>& mode) {
  audio::CaptureRequest request;
  if (settings.stt.active_provider == "local.auto") {
    request.early_pass_after = kEarlyPassAfter;
    request.early_pass = [app = &app, mode](std::vector<float> samples, std::uint32_t rate) {
      detect_provisional_language(ProvisionalLanguageJob{app, mode, std::move(samples), rate});
    };
  }
  if (settings.audio.max_recording_s > 0) request.max_length = std::chrono::seconds(settings.audio.max_recording_s);
  if (hands_free && settings.audio.vad_enabled) {
    request.silence_timeout = std::chrono::milliseconds(settings.audio.silence_timeout_ms);
  }
  request.vad_enabled = settings.audio.vad_enabled;
  request.vad_sensitivity = settings.audio.vad_sensitivity;
  request.voice_model = svc.voice_model;
  request.input = svc.input;
  request.clock = shared_state(app).clock;
  return request;
}

// The read-ahead of an earlier dictation is cancelled and forgotten.
void drop_read_ahead(SharedState& state) {
  if (auto g = state.press.ahead_pieces.lock()) {
    for (const auto& piece : **g) piece->cancel.cancel();
    (*g)->clear();
  }
  if (auto g = state.press.piece_language.lock()) (*g)->reset();
}

// The chosen device's parked stream goes into the request (true), else the slot is emptied.
bool take_warm_stream(SharedState& state, audio::CaptureRequest& request, const std::string& device_id) {
  std::shared_ptr<audio::WarmStream> parked;
  if (auto g = state.press.warm_stream.lock()) parked = std::exchange(**g, nullptr);
  if (!parked || parked->device_id != device_id || !parked->stream) return false;
  request.warm_stream = std::move(parked->stream);
  return true;
}

// The capture thread once its device reported open within the limit, else why it did not open.
std::expected<audio::CaptureThread, std::string> open_capture(SharedState& state, const Services& svc,
                                                              audio::CaptureRequest request) {
  if (!svc.input) return std::unexpected(audio::fmt_capture_error(audio::CaptureError{audio::CaptureError::Kind::NoDevice, {}, {}}));
  const auto stop = request.stop;
  auto report = request.report.get_future();
  audio::CaptureThread thread = audio::capture_thread_entry(std::move(request));
  if (report.wait_for(svc.open_limit.value_or(kMicOpenLimit)) != std::future_status::ready) {
    // The thread is let go with its stop flag up, so that a device that opens late records nothing.
    stop->store(true);
    join_later(&state.threads, std::move(thread.thread));
    return std::unexpected(std::string(kMicOpenTimeoutText));
  }
  if (auto opened = report.get(); !opened) {
    stop->store(true);
    thread.thread.join();
    return std::unexpected(opened.error());
  }
  return thread;
}

// When the press began and how its microphone was reached, for the line that says it recorded.
struct Opening {
  Clock::time_point pressed;
  std::uint64_t frontmost_ms = 0;
  Clock::time_point opening;
  bool warm = false;
};

// The running capture goes into its slot (letting go of one left there) and the press is armed.
void keep_capture(SharedState& state, audio::CaptureThread thread, std::shared_ptr<audio::StopFlag> stop,
                  const std::optional<audio::ChosenInputDevice>& chosen, const Opening& o,
                  std::optional<settings::Mode> mode) {
  const auto answered = state.clock->steady();
  core::log::info(kTarget, "recording started: {} ({}); {} ms after the press — frontmost {} ms, {} {} ms",
                  chosen ? chosen->name : std::string("system default"),
                  audio::transport_label(chosen ? chosen->transport : audio::TransportKind::Other),
                  core::whole_ms<std::uint32_t>(answered - o.pressed), o.frontmost_ms, o.warm ? "warm stream" : "device opened in",
                  core::whole_ms<std::uint32_t>(answered - o.opening));
  auto handle = std::make_shared<CaptureHandle>();
  handle->device_id = chosen ? std::optional<std::string>(chosen->id) : std::nullopt;
  handle->started_at = answered;
  handle->stop = std::move(stop);
  handle->thread = std::move(thread);
  handle->threads = &state.threads;
  std::shared_ptr<CaptureHandle> previous;
  if (auto g = state.press.capture.lock()) previous = std::exchange(**g, std::move(handle));
  previous.reset();
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::MicOpen);
  store_press(state, std::move(mode), std::nullopt, o.pressed);
}

}  // namespace

void arm_dictation(platform::Shell& app) {
  SharedState& state = shared_state(app);
  const auto& clock = state.clock;
  Opening o;
  o.pressed = clock->steady();
  if (const auto now = read_pipeline_state(state.dictation.pipeline); now != PipelineState::Idle) {
    core::log::debug(kTarget, "press ignored: pipeline is {}", state_label(now));
    state.press.hands_free.store(false, std::memory_order_release);
    return;
  }
  // A command-mode target is set for the press that follows its arming; one left by a dictation
  // that never reached its finish would turn this press into command mode.
  if (auto g = state.dictation.command_target.lock()) **g = std::nullopt;
  const settings::Settings settings = settings_snapshot(state);
  const bool hands_free = state.press.hands_free.exchange(false);
  const auto held = services(state);
  const Services& svc = *held;
  const auto front = front_at_press(svc, settings);
  if (!front) return;

  std::optional<settings::Mode> mode;
  if (const auto* m = settings::pick_mode(settings.modes, front->bundle_id, front->window_title)) mode = *m;
  o.frontmost_ms = core::whole_ms<std::uint32_t>(clock->steady() - o.pressed);
  if (auto g = state.front.front_app.lock()) **g = *front;
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Press);
  if (settings.stt.active_provider == "local.auto") start_key_down_preparation(state, mode);

  audio::CaptureRequest request = capture_request(app, settings, svc, hands_free, mode);
  std::optional<audio::ChosenInputDevice> chosen;
  if (svc.input) chosen = audio::choose_input_device(*svc.input, settings.audio);
  if (chosen && chosen->reason == audio::DeviceChoiceReason::ExplicitMissing) {
    core::log::warn(kTarget, "the chosen microphone is not connected; using {} instead", chosen->name);
  }
  drop_read_ahead(state);
  if (chosen) {
    request.device_id = chosen->id;
    o.warm = take_warm_stream(state, request, chosen->id);
  }
  o.opening = clock->steady();
  const auto stop = request.stop;
  add_hooks(request, app, request.max_length.has_value() || request.silence_timeout.has_value());
  auto opened = open_capture(state, svc, std::move(request));
  if (opened) return keep_capture(state, std::move(*opened), stop, chosen, o, std::move(mode));
  core::log::warn(kTarget, "the microphone did not open at the press: {}", opened.error());
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Fail);
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Reset);
  store_press(state, std::move(mode), std::move(opened.error()), o.pressed);
}

bool is_armed(platform::Shell& app) {
  auto g = shared_state(app).press.armed.lock();
  return g && **g != nullptr;
}

}  // namespace vorbellix::pipeline
