#include "sync/commands.hpp"

namespace vorbellix::sync::commands {

// Without a stored session there is no account for sync to follow yet.
void spawn_account_sync(platform::Shell& app) { (void)app; }

}  // namespace vorbellix::sync::commands
