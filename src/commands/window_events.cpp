#include "commands/window_events.hpp"

#include "assets/windows.hpp"

namespace vorbellix::commands {

void on_main_window_event(platform::Shell& app, platform::WindowEvent& event) {
  if (event.label != assets::windows::kMain) return;
  if (event.kind == platform::WindowEvent::Kind::CloseRequested) {
    event.prevent_close();
    (void)app.hide(event.label);
  }
  // The focus-triggered sync run is the sync engine's; it has no engine to wake in this build.
}

}  // namespace vorbellix::commands
