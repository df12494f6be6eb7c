/*
 * Chooses the bar's look from the shared state and hands the window work to the main thread. A
 * refresh settles the look on the calling thread, then posts either a hide or a placement that
 * carries it.
 */
#include "pipeline/bar.hpp"

#include "core/log.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"

namespace vorbellix::pipeline {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib";
constexpr std::string_view kHud = "hud";

// The application's own placement replaces the plain show. Without one, a missing panel is left
// alone.
void place(platform::Shell& app, BarLook look) {
  const auto place_bar = services(shared_state(app))->place_bar;
  if (place_bar) {
    place_bar(app, look);
  } else if (app.has_window(kHud)) {
    (void)app.show(kHud);
  }
}
}  // namespace

BarLook derive_look(SharedState& state) {
  // An open card wins over a meeting, so with both the look is Card.
  if (state.bar.card_open.load(std::memory_order_acquire)) return BarLook::Card;
  const auto busy = services(state)->meeting_busy;
  if (busy && busy()) return BarLook::Meeting;
  return BarLook::Plain;
}

bool is_snoozed(SharedState& state) {
  const auto snoozed = services(state)->snoozed;
  return snoozed && snoozed();
}

void hide_bar(platform::Shell& app) {
  if (app.has_window(kHud)) (void)app.hide(kHud);
}

void refresh_bar(platform::Shell& app, BarLook look) {
  SharedState& state = shared_state(app);
  if (look == BarLook::Plain) look = derive_look(state);
  // The posted work runs only while the shell still exists.
  const platform::ShellRef shell = app.ref();
  const auto hide = [shell] {
    if (const auto use = shell.lock()) hide_bar(*use);
  };
  // Checked before snoozing. While the pipeline is busy the bar still shows over a suppressed
  // application, unless it is snoozed.
  if (state.front.suppressed_front.load(std::memory_order_acquire) &&
      read_pipeline_state(state.dictation.pipeline) == PipelineState::Idle) {
    (void)post_to_main(hide);
    return;
  }
  if (!is_snoozed(state)) {
    if (!post_to_main([shell, look] {
          if (const auto use = shell.lock()) place(*use, look);
        })) {
      core::log::error(kTarget, "could not reach the main thread to show the bar: {}", "the main loop is not running");
    }
    return;
  }
  (void)post_to_main(hide);
}

}  // namespace vorbellix::pipeline
