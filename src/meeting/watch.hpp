#pragma once
// Meeting reminders: the body of the thread "meeting-reminders".
#include "platform/shell.hpp"

namespace vorbellix::meeting::watch {

// Runs the reminder loop for upcoming calendar meetings.
void reminder_thread_main(vorbellix::platform::Shell& app);

}  // namespace vorbellix::meeting::watch
