#pragma once
#include "platform/shell.hpp"

namespace vorbellix::commands {

// The `sorec` scheme: a dictation's kept recording by history id, with byte ranges. History keeps
// no recordings in this build, so every request is answered "not found".
platform::UriResponse serve_recording(platform::Shell& app, const platform::UriRequest& request);

}  // namespace vorbellix::commands
