#pragma once
// Text insertion as the rest of the application reaches it: the desktop and the insertion slots of
// the dictation's state. Delivery inserts through inject::insert_dictation itself.
#include "app/state.hpp"
#include "inject/state.hpp"

namespace vorbellix::app {

// The insertion state over the state's slots and its current desktop.
inject::InsertionState insertion_state(AppState& state);

// Replaces the desktop (the set-up step of the desktop shell installs the Linux one).
void install_desktop(AppState& state, platform::Desktop desktop);

}  // namespace vorbellix::app
