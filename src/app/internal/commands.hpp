#pragma once
// The command dispatcher of the running application: every command whose body this build has,
// bound to the application state.
#include <memory>

#include "commands/dispatcher.hpp"

namespace vorbellix::app {

// The update and feedback commands.
void bind_updates(commands::Dispatcher& d);
void bind_sync(commands::Dispatcher& d);
// The installed-application, command-line link, site and data-folder commands.
void bind_applications(commands::Dispatcher& d);

// The permission, input-device and shortcut commands (commands_devices.cpp).
void bind_devices(commands::Dispatcher& d);
// The meeting list, search and marks.
void bind_meetings(commands::Dispatcher& d);
// Projects, their suggestion, chat threads, questions about meetings and the live quick actions.
void bind_projects(commands::Dispatcher& d);
// The meeting prompt, processing and live translation commands (commands_meeting_processing.cpp).
void bind_meeting_processing(commands::Dispatcher& d);
// The speech model and language routing commands (commands_models.cpp).
void bind_models(commands::Dispatcher& d);

std::shared_ptr<commands::Dispatcher> make_dispatcher(commands::Spawner spawn = commands::spawn_on_runtime);

// The transform commands and the copy of a history row's raw or polished text.
void bind_transforms(commands::Dispatcher& d);

}  // namespace vorbellix::app
