#pragma once
// The sync commands' background work that the account session starts.
#include "platform/shell.hpp"

namespace vorbellix::sync::commands {

// Brings sync in line with the account after a sign-in, a refresh or a profile change; returns at once.
void spawn_account_sync(platform::Shell& app);

}  // namespace vorbellix::sync::commands
