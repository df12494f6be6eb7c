#pragma once
// The set-up step: run once on the main thread after the shell has created its windows.
#include <memory>

#include "app/internal/setup_steps.hpp"
#include "calendar/access.hpp"
#include "platform/audio_output.hpp"
#include "platform/shell.hpp"

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::app {

// Loads the settings, builds and registers AppState with the account runtime the launch made
// (`account`, never none), and gives the windows their native form with the menu-bar item. No cue
// sounds.
void setup_app(platform::Shell& app, std::shared_ptr<account::Runtime> account);
// The same with the output the feedback sounds play on, handed to the state before the set-up
// steps load the players, the steps to run (the application runs default_setup_steps()) and the
// desktop's calendar store (none: the desktop's calendars are never decided).
void setup_app_with_output(platform::Shell& app, std::shared_ptr<account::Runtime> account,
                           std::shared_ptr<platform::AudioOutput> sound_output, const SetupSteps& steps,
                           std::shared_ptr<calendar::CalendarStore> desktop_calendars = nullptr);

// The window chrome, the panels with their watcher threads and the menu-bar item, in their order.
void install_window_chrome(platform::Shell& app);

}  // namespace vorbellix::app
