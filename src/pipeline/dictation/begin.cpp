// Starting a dictation: the Start phase of a shortcut and its hands-free, assistant and translate
// forms.
#include <system_error>

#include "audio/feedback.hpp"
#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "front_app/browser.hpp"
#include "pipeline/internal/clean_warmup.hpp"
#include "pipeline/internal/polish/warm.hpp"
#include "pipeline/route.hpp"
#include "pipeline/ahead.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/events.hpp"
#include "pipeline/hover.hpp"
#include "pipeline/internal/polish/prompt_ahead.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

// Taking the press empties the slot, so one armed press starts at most one dictation. A lock that
// cannot be had reads as no press.
std::shared_ptr<ArmedPress> take_press(SharedState& state) {
  auto g = state.press.armed.lock();
  if (!g) return nullptr;
  return std::exchange(**g, nullptr);
}

// A lock that cannot be had counts as nothing armed. The lock is released on return, so the answer
// is only a hint and begin_dictation still checks what take_press gives it.
bool nothing_armed(SharedState& state) {
  auto g = state.press.armed.lock();
  return !g || **g == nullptr;
}

// A thread that cannot be started costs the dictation only that one reader: the std::system_error
// ends here in a warning. Other exceptions pass through to the caller.
void start_thread(SharedState& state, std::function<void(std::stop_token)> body, std::string_view what) {
  try {
    state.threads.start({}, std::move(body));
  } catch (const std::system_error& e) {
    core::log::warn(kTarget, "could not start the {}: {}", what, e.what());
  }
}

// Works from the front application that arm_dictation stored, copied out so that the lock is not
// held while threads start. Without a bundle id neither reader has anything to go by.
void start_context_readers(SharedState& state, const settings::Settings& settings, const Services& svc) {
  front_app::FrontApp front;
  if (auto g = state.front.front_app.lock()) front = **g;
  if (!front.bundle_id) return;
  // The reader function is copied into the thread, because `svc` refers to services held by
  // begin_dictation, which may return before the thread is done.
  if (svc.read_page_address && front_app::browser_bundle_id(*front.bundle_id)) {
    start_thread(state, [read = svc.read_page_address](std::stop_token) { read(); }, "page-address reader");
  }
  // Either setting is enough to want the reader. An empty body from editor_reader means no thread
  // for this application.
  if ((settings.injection.ide_variables || settings.injection.ide_file_tagging) && svc.editor_reader) {
    if (auto body = svc.editor_reader(*front.bundle_id)) start_thread(state, std::move(body), "code-editor reader");
  }
}

// The model warm-ups of the clean-up and the clean-ahead task; the calls themselves run elsewhere.
void prepare_cleanup(SharedState& state, const ArmedPress& press, const Services& svc) {
  const settings::Settings s = effective_settings(state.speech.keys, settings_snapshot(state)).settings;
  polish::warm_model(s);

  const bool translating = state.press.translate_pending.load();
  std::optional<settings::Transform> translate;
  if (translating) translate = translate_to_mode(s.hotkeys.translate_to);
  // Points into the press, which begin_dictation keeps until this function has returned.
  const settings::Mode* mode = press.mode ? &*press.mode : nullptr;
  const bool cleaning = cleanup_on(s, mode);
  std::vector<settings::Transform> list;
  // The list stays empty when there is neither a translation nor a clean-up; `warm->index` and
  // `*step` below are positions in this same list.
  if (translate || cleaning) list = starting_transforms(s, mode, translate, cleaning);

  if (auto warm = prompt_warmup(list, s)) {
    (void)polish::read_ahead_for_dictation(core::Runtime::global(), s, list[warm->index], svc.models, state.clock);
  }

  bool command_text = false;
  if (auto g = state.dictation.command_target.lock()) command_text = (*g)->has_value();
  std::optional<settings::Transform> ahead;
  // Cleaning ahead is for plain dictation only: a command-mode target, a pending assistant or a
  // translation leaves `ahead` empty, and start_clean_ahead is still called with that.
  if (!command_text && !state.press.assistant_pending.load() && !translating && cleaning) {
    if (auto step = clean_ahead_step(list, s)) ahead = list[*step];
  }
  start_clean_ahead(state, s, ahead);
}

}  // namespace

// The closure may run after the caller has returned, so it takes its own copy of the sounds and
// holds the shell by a reference it must lock first; if the shell is gone, the cue is dropped.
void play_cue(platform::Shell& app, audio::feedback::SoundCue cue, const settings::Sounds& sounds) {
  SharedState& state = shared_state(app);
  auto play = services(state)->play_cue;
  // The cue is played on the main thread while the shell is still there; nothing waits for it.
  (void)post_to_main([play = std::move(play), feedback = state.feedback, clock = state.clock, shell = app.ref(), cue, sounds] {
    const auto use = shell.lock();
    if (!use) return;
    // A player supplied by the services takes every cue. Without one, Start only keeps the output
    // awake, and the other cues go to the feedback player.
    if (play) {
      play(cue, sounds);
    } else if (cue == audio::feedback::SoundCue::Start) {
      audio::feedback::keep_output_awake(*feedback, sounds, *clock);
    } else {
      audio::feedback::play(*feedback, cue, sounds);
    }
  });
}

// Works with or without an earlier key-down: when no press is armed it arms one itself.
// arm_dictation may still leave the slot empty, for a suppressed application or a pipeline that is
// not idle, and then this returns without an error or a cue.
void begin_dictation(platform::Shell& app) {
  SharedState& state = shared_state(app);
  if (nothing_armed(state)) arm_dictation(app);
  const auto press = take_press(state);
  if (!press) return;
  // arm_dictation uses up this flag when it builds the capture. If the press was armed before
  // start_hands_free raised it, the flag is still up and would carry over to the next press.
  state.press.hands_free.store(false, std::memory_order_release);
  const settings::Settings settings = settings_snapshot(state);

  // arm_dictation has already taken the pipeline through Fail and Reset, so what remains is to
  // tell the user and end the dictation.
  if (press->open_error) {
    emit_pipeline_error(app, "audio", *press->open_error, std::string("Check the microphone in Settings → Sound"));
    play_cue(app, audio::feedback::SoundCue::Error, settings.general.sounds);
    end_dictation(app);
    refresh_bar(app, BarLook::Plain);
    return;
  }

  const auto mode_name = press->mode ? std::optional<std::string>(press->mode->name) : std::nullopt;
  const auto now = state.clock->steady();
  if (auto g = state.press.dictation_started.lock()) **g = now;
  // The previous dictation's edit watch takes one last look at its field and ends.
  stop_edit_watch(state);
  const auto held = services(state);
  const Services& svc = *held;
  start_context_readers(state, settings, svc);

  if (settings.general.mute_while_dictating) {
    audio::output::silence_output(state.press.output_duck, svc.output.get());
  }
  start_hover_watch(app, false);
  (void)emit_pipeline_state(app, StatePayload{"", PipelineState::Recording, std::nullopt, mode_name});
  refresh_bar(app, BarLook::Active);
  play_cue(app, audio::feedback::SoundCue::Start, settings.general.sounds);
  core::log::info(kTarget, "dictation confirmed {} ms after the press",
                  now > press->pressed_at
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(now - press->pressed_at).count()
                      : 0);
  // Comes last, so that the work it does on this thread does not hold up the Recording state, the
  // bar and the start cue.
  prepare_cleanup(state, *press, svc);
}

// The flag must be up before begin_dictation, since arm_dictation reads it while building the
// capture request: only a hands-free press gets the silence timeout, and only with voice detection
// enabled.
void start_hands_free(platform::Shell& app) {
  shared_state(app).press.hands_free.store(true, std::memory_order_release);
  begin_dictation(app);
}

void start_assistant(platform::Shell& app) {
  shared_state(app).press.assistant_pending.store(true);
  begin_dictation(app);
}

// Raised before begin_dictation because prepare_cleanup reads it to put the translation among the
// transforms it warms up.
void start_translate(platform::Shell& app) {
  shared_state(app).press.translate_pending.store(true);
  begin_dictation(app);
}

}  // namespace vorbellix::pipeline
