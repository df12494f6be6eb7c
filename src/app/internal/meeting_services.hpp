#pragma once
// The meeting session's services over the application state.
#include <expected>
#include <memory>
#include <string>

#include "meeting/live/transcribe_types.hpp"
#include "meeting/session/stages.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

struct AppState;

// The speech a meeting transcribes with: a router among the local engines of the automatic route
// when the settings route by language, else the one engine the speech settings name; or the text
// that says why no engine can transcribe.
[[nodiscard]] std::expected<std::shared_ptr<const meeting::live::MeetingSpeech>, std::string> meeting_speech(
    AppState& state, const settings::Settings& settings);

meeting::session::MeetingServices meeting_services(platform::Shell& app, const std::shared_ptr<AppState>& state);
// Hands them to the meeting session; the set-up step does it before the menu-bar item is installed.
void install_meeting_services(platform::Shell& app);
// Call detection's desktop (the element tree and audio clients of the desktop installed when a
// helper asks), the watcher's services and the consent poster's keyboard.
void install_call_services(platform::Shell& app);

}  // namespace vorbellix::app
