#pragma once
// Which meeting is being refined: the refinement announces its start and end here, and the bar
// shows a meeting being refined while the dictation pipeline is idle.
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::refine {

struct RefineControl;

// Stores the id (or clears it), sends "meeting://refining" with the id or null, then refreshes the
// bar through the session's services (which leave it alone while a dictation runs).
void set_refining(vorbellix::platform::Shell& app, MeetingState& meetings, RefineControl& refine,
                  std::optional<std::string_view> meeting_id);
// The id last announced; none when none is being refined or the lock is poisoned.
std::optional<std::string> refining_meeting(RefineControl& refine);

}  // namespace vorbellix::meeting::refine
