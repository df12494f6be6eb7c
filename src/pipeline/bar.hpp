#pragma once
// The bar (the `hud` panel) follows the application's state. Looks: 0 the plain bar (as a request:
// the look the state calls for), 1 a running dictation or selection action, 2 the pointer over the
// bar, 3 the bar's menu open, 4 a meeting being recorded or refined, 5 a card open on the bar.
#include <cstdint>

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

struct SharedState;

using BarLook = int;

// The look 0 stands for: 5 while a card is open, 4 while a meeting records or is refined, else 0.
BarLook derive_look(SharedState& state);

// Shows and places the bar in the look, or hides it while a suppressed application is in front
// (and the pipeline is idle) or while the bar is snoozed. Never touches windows itself: the work is
// posted to the main thread without waiting. May be called from any thread.
void refresh_bar(platform::Shell& app, BarLook look);

// Whether the bar is snoozed now.
bool is_snoozed(SharedState& state);

// Hides the `hud` panel; main thread only.
void hide_bar(platform::Shell& app);

}  // namespace vorbellix::pipeline
