#include "commands/window_events.hpp"

#include "assets/windows.hpp"
#include "core/clock.hpp"
#include "pipeline/shared_state.hpp"
#include "sync/engine.hpp"

namespace vorbellix::commands {

namespace {

// Coming back to the main window asks for a sync run, at most once per focus-check interval, and
// only when sync has an open store. The interval is measured on the clock of the run's state.
void focus_gained(platform::Shell& app) {
  const auto slot = app.state().try_get<sync::engine::EngineSlot>();
  auto engine = slot ? slot->engine() : nullptr;
  if (!engine) return;
  const auto state = pipeline::try_shared_state(app);
  if (!state) return;
  const auto now = state->clock->steady();
  {
    auto schedule = engine->schedule().lock();
    if (!schedule) return;
    auto& last = (*schedule)->last_focus_check;
    // A clock that reads earlier than the record counts as no time passed.
    const auto elapsed = last && now > *last ? now - *last : std::chrono::steady_clock::duration::zero();
    if (last && elapsed < engine->focus_check_interval()) return;
    last = now;
  }
  if (!sync::engine::sync_store(*engine)) return;
  sync::engine::with_locked_flag(*engine, now);
}

}  // namespace

void on_main_window_event(platform::Shell& app, platform::WindowEvent& event) {
  if (event.label != assets::windows::kMain) return;
  switch (event.kind) {
    case platform::WindowEvent::Kind::CloseRequested:
      event.prevent_close();
      (void)app.hide(event.label);
      return;
    case platform::WindowEvent::Kind::Focused:
      focus_gained(app);
      return;
    default:
      return;
  }
}

}  // namespace vorbellix::commands
