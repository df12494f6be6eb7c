#pragma once
// Text insertion as the rest of the application reaches it: the desktop in AppState and the
// insertion slots, and the entry point that result delivery calls on the main thread.
#include <expected>
#include <string>

#include "app/state.hpp"
#include "inject/insert.hpp"

namespace vorbellix::app {

// The insertion state over AppState's slots and its current desktop.
inject::InsertionState insertion_state(AppState& state);

// Replaces the desktop (the set-up step of the desktop shell installs the Linux one).
void install_desktop(AppState& state, platform::Desktop desktop);

// Inserts a finished dictation into the focused application: inject::insert_text with a settings
// snapshot. On an error the text is on the clipboard and the error reads as the caller reports it
// ("Copied to clipboard — paste failed: {}").
[[nodiscard]] std::expected<void, std::string> insert_dictation(AppState& state, const inject::InsertRequest& request);

}  // namespace vorbellix::app
