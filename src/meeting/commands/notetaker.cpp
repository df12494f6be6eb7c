/*
 * Brings up the main window before emitting the event, and sends a missing id as an explicit JSON
 * null, so the event has a payload either way.
 */
#include "meeting/commands/notetaker.hpp"

#include "core/json.hpp"

namespace vorbellix::meeting::commands {

void open_notetaker(vorbellix::platform::Shell& app, const std::optional<std::string>& meeting_id) {
  vorbellix::platform::show_main_window(app);
  app.emit("notetaker://open", meeting_id ? core::json::OrderedJson(*meeting_id) : core::json::OrderedJson(nullptr));
}

}  // namespace vorbellix::meeting::commands
