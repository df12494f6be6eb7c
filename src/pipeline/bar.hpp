#pragma once
// The bar (the `hud` panel) follows the application's state, in one of its looks.
#include <cstdint>

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

struct SharedState;

// The bar's looks; the value is the row of the bar's size table (hud/placement).
enum class BarLook : int {
  Plain = 0,   // as a request: the look the state calls for
  Active = 1,  // a running dictation or selection action
  Hover = 2,   // the pointer over the bar
  Menu = 3,    // the bar's menu open
  Meeting = 4, // a meeting being recorded or refined
  Card = 5,    // a card open on the bar
};

// The look Plain stands for: Card while a card is open, Meeting while a meeting records or is
// refined, else Plain.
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
