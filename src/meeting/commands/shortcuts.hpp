#pragma once
// The notetaker shortcut (stops the running meeting, or starts one) and the Mark shortcut.
#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::commands {

void toggle_from_shortcut(vorbellix::platform::Shell& app, MeetingState& meetings);
void mark_from_shortcut(vorbellix::platform::Shell& app, MeetingState& meetings);

}  // namespace vorbellix::meeting::commands
