#include "commands/watchers.hpp"

namespace vorbellix::commands {

void watch_front_app(platform::Shell&) {}
void track_hud_cursor(platform::Shell&) {}

}  // namespace vorbellix::commands
