#pragma once
// The actions on written text (polish and translate the selection, transform it, undo the last AI
// edit, paste the last dictation or a snippet, command mode and assistant requests) as the
// application runs them: over AppState's slots, with the language-model checks of the provider
// table and the polishing seam.
#include <optional>
#include <string>

#include "app/state.hpp"
#include "hotkey/action.hpp"
#include "selection/services.hpp"

namespace vorbellix::app {

// The services of one action over the registered state.
selection::Services selection_services(platform::Shell& app, AppState& state);
// The same for the running dictation's command-mode or assistant branch: it goes quiet once that
// dictation is cancelled.
selection::Services dictation_branch_services(platform::Shell& app, AppState& state);

// The one-shot shortcuts: the scratchpad and those that act on written text; false for any other
// action.
bool run_selection_shortcut(platform::Shell& app, const hotkey::HotkeyAction& action);

// Hides the scratchpad panel when it shows, else shows it at the saved geometry.
void on_scratchpad_shortcut(platform::Shell& app, AppState& state);

// The dictation worker's job for the command-mode shortcut.
void start_command_mode(platform::Shell& app);

}  // namespace vorbellix::app
