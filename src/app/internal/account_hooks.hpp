#pragma once
// The account area's runtime for the running application: its hooks bound to AppState, the sync
// engine and the shell's URL opener.
#include <memory>

#include "account/api.hpp"
#include "account/runtime.hpp"
#include "llm/token_source.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

struct AppState;

account::Hooks account_hooks(platform::Shell& app);
// Replaces the state's account runtime with one of the same profile, secret store and clock that
// has these hooks and the shell's URL opener; the set-up step calls it once.
void install_account_runtime(platform::Shell& app);
// The readiness check before a restart: lets go of a dictation that is only recording.
bool release_armed_press(AppState& state);
// Whether a dictation or a meeting is under way.
bool dictation_or_meeting_running(AppState& state);

// The running profile's bearer tokens for the hosted clean-up: `refresh` renews the session after
// the service refused the token `access_token` handed out last.
llm::TokenSource account_token_source(account::Runtime& rt);
llm::TokenError token_error_of(const account::api::ApiError& e);

}  // namespace vorbellix::app
