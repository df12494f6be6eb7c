#pragma once
// The main window on the meeting notes.
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace vorbellix::meeting::commands {

// Shows the main window and sends "notetaker://open" with the meeting's id, or null for none.
void open_notetaker(vorbellix::platform::Shell& app, const std::optional<std::string>& meeting_id);

}  // namespace vorbellix::meeting::commands
