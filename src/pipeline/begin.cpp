// Starting a dictation: the Start phase of a shortcut and its hands-free, assistant and translate
// forms.
#include "audio/feedback.hpp"
#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/events.hpp"
#include "pipeline/hover.hpp"
#include "pipeline/polish/prompt_ahead.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

// Empties the slot under its lock, so one press can start only one dictation; a second caller gets
// null. A poisoned lock also gives null.
std::shared_ptr<ArmedPress> take_press(SharedState& state) {
  auto g = state.armed.lock();
  if (!g) return nullptr;
  return std::exchange(**g, nullptr);
}

// A poisoned lock counts as nothing armed; take_press then returns null as well, and
// begin_dictation stops there.
bool nothing_armed(SharedState& state) {
  auto g = state.armed.lock();
  return !g || **g == nullptr;
}

}  // namespace

void play_cue(platform::Shell& app, audio::feedback::SoundCue cue, const settings::Sounds& sounds) {
  auto play = services(shared_state(app)).play_cue;
  std::weak_ptr<SharedState> alive = try_shared_state(app);
  // The cue is played on the main thread; nothing waits for it.
  (void)post_to_main([play = std::move(play), alive, cue, sounds] {
    // Holding only a weak pointer lets the cue be dropped when the shared state is gone before the
    // main thread gets to it.
    if (!alive.lock()) return;
    // A player from the services handles every cue, Start included; the branches below are the
    // defaults without one.
    if (play) {
      play(cue, sounds);
    } else if (cue == audio::feedback::SoundCue::Start) {
      audio::feedback::keep_output_awake(sounds);
    } else {
      audio::feedback::play(cue, sounds);
    }
  });
}

void begin_dictation(platform::Shell& app) {
  SharedState& state = shared_state(app);
  if (nothing_armed(state)) arm_dictation(app);
  const auto press = take_press(state);
  if (!press) return;
  state.hands_free.store(false, std::memory_order_release);
  const settings::Settings settings = settings_snapshot(state);

  // The press has already left the slot here. This path returns before the start time is set, the
  // output is silenced or "recording" is sent.
  if (press->open_error) {
    emit_pipeline_error(app, "audio", *press->open_error, std::string("Check microphone access in System Settings"));
    play_cue(app, audio::feedback::SoundCue::Error, settings.general.sounds);
    end_dictation(app);
    refresh_bar(app, 0);
    return;
  }

  const auto mode_name = press->mode ? std::optional<std::string>(press->mode->name) : std::nullopt;
  const auto now = core::clock()->steady();
  // With a poisoned lock the start time is left as it was and the dictation goes on.
  if (auto g = state.dictation_started.lock()) **g = now;

  if (settings.general.mute_while_dictating) {
    audio::output::silence_output(state.output_duck, services(state).output.get());
  }
  stop_edit_watch(state);
  start_hover_watch(app, false);
  (void)emit_pipeline_state(app, StatePayload{"", PipelineState::Recording, std::nullopt, mode_name});
  refresh_bar(app, 1);
  play_cue(app, audio::feedback::SoundCue::Start, settings.general.sounds);
  (void)polish::read_ahead_for_dictation(core::Runtime::global(), settings, press->mode, services(state).models);
  // The mode is passed as a pointer into the press, which `press` keeps alive until this function
  // returns.
  start_clean_ahead(state, settings, press->mode ? &*press->mode : nullptr);
  // A press at 1000 ms confirmed at 1180 ms logs 180. The comparison keeps the logged value from
  // going below 0.
  core::log::info(kTarget, "dictation confirmed {} ms after the press",
                  now > press->pressed_at
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(now - press->pressed_at).count()
                      : 0);
}

void start_hands_free(platform::Shell& app) {
  shared_state(app).hands_free.store(true, std::memory_order_release);
  begin_dictation(app);
}

// The flag is raised before begin_dictation, so it is already set when the recording state is
// announced.
void start_assistant(platform::Shell& app) {
  shared_state(app).assistant_pending.store(true);
  begin_dictation(app);
}

// As with the assistant, the flag has to be up before the dictation begins.
void start_translate(platform::Shell& app) {
  shared_state(app).translate_pending.store(true);
  begin_dictation(app);
}

}  // namespace vorbellix::pipeline
