#include "calendar/google.hpp"

namespace vorbellix::calendar::google {

// No Gmail connection of the older kind is ever made by this build, so there is nothing to retire.
void spawn_retire_gmail_connection() {}

}  // namespace vorbellix::calendar::google
