// The notetaker and Mark shortcuts.
#include "core/log.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/commands/shortcuts.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/start.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::commands {

// The result of the stop attempt decides what the press does: true means a running meeting was
// told to stop, and returning there keeps the same press from starting a new one. A failed start
// goes to the log, since the function returns nothing.
void toggle_from_shortcut(vorbellix::platform::Shell& app, MeetingState& meetings) {
  if (session::stop_active_meeting(meetings, record::StopReason::User)) return;
  auto started = session::start_meeting(app, meetings, session::StartRequest{});
  if (!started) core::log::warn("vorbellix_lib::meeting::commands", "meeting could not start from the shortcut: {}", started.error());
}

// Passes no value for the optional last argument, and hands an error on to the log only.
void mark_from_shortcut(vorbellix::platform::Shell& app, MeetingState& meetings) {
  auto marked = mark_meeting_now(app, meetings, std::nullopt);
  if (!marked) core::log::warn("vorbellix_lib::meeting::commands", "mark from the shortcut failed: {}", marked.error());
}

}  // namespace vorbellix::meeting::commands
