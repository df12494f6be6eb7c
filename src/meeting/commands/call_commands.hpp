#pragma once
// The notetaker's commands around calls: the start for the detected call, the bar card's project,
// joining a calendar meeting, opening the notetaker, and, while a meeting records, posting the
// consent message and muting through the call application.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/state.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct Meetings;
}

namespace vorbellix::meeting::commands {

using vorbellix::platform::PageAnswer;
using OpenLink = std::function<core::Status(const std::string&)>;

[[nodiscard]] std::expected<store::Meeting, std::string> start_for_current_call(vorbellix::platform::Shell& app, Meetings& meetings);
[[nodiscard]] PageAnswer start_meeting_for_call_command(vorbellix::platform::Shell& app, Meetings& meetings, const core::json::Json& args);
// {eventId?, seriesKey?}: the name of the project the card's meeting will be filed under, or null.
[[nodiscard]] PageAnswer hud_card_project_command(Meetings& meetings, const core::json::Json& args);
// {event: {id, title, conference_url?, attendees?, series_key?}, takeNotes}.
[[nodiscard]] PageAnswer join_meeting_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args,
                                const OpenLink& open);
// {meetingId?}: brings the main window forward on the meeting notes (`open_notetaker`).
[[nodiscard]] PageAnswer show_notetaker_command(vorbellix::platform::Shell& app, const core::json::Json& args);

[[nodiscard]] std::expected<void, std::string> post_consent_blocking(Meetings& meetings);
[[nodiscard]] std::expected<session::ActiveState, std::string> toggle_mic_blocking(vorbellix::platform::Shell& app,
                                                                                     Meetings& meetings);
// The two above as command answers, each run as one job on the blocking pool.
[[nodiscard]] PageAnswer post_consent_command(Meetings& meetings);
[[nodiscard]] PageAnswer toggle_meeting_mic_command(vorbellix::platform::Shell& app, Meetings& meetings);

}  // namespace vorbellix::meeting::commands
