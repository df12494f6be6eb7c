#pragma once
// The account area's context for the running application: its hooks bound to AppState, the sync
// engine and the shell's URL opener.
#include <memory>

#include "account/context.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

struct AppState;

account::Hooks account_hooks(platform::Shell& app);
// Builds the context with these hooks and installs it (once per process; later calls keep it).
void install_account_context(platform::Shell& app);
// The readiness check before a restart: lets go of a dictation that is only recording.
bool release_armed_press(AppState& state);
// Whether a dictation or a meeting is under way.
bool dictation_or_meeting_running(AppState& state);

}  // namespace vorbellix::app
