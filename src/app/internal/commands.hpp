#pragma once
// The command dispatcher of the running application: every command whose body this build has,
// bound to the application state.
#include <memory>

#include "commands/dispatcher.hpp"

namespace vorbellix::app {

std::shared_ptr<commands::Dispatcher> make_dispatcher(commands::Spawner spawn = commands::spawn_on_runtime);

// The transform commands and the copy of a history row's raw or polished text.
void bind_transforms(commands::Dispatcher& d);

}  // namespace vorbellix::app
