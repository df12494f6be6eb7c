#pragma once
// The events through which the pages follow a meeting's lines and record ("meeting://line",
// "meeting://line-removed", "meeting://meeting", "meeting://notice"). Every stage that changes a
// meeting sends them; a failure to send is no failure of the caller.
#include <cstdint>
#include <string_view>

#include "core/json_fwd.hpp"
#include "meeting/store/rows.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}  // namespace vorbellix::meeting

namespace vorbellix::meeting::session {

void emit_line(vorbellix::platform::Shell& app, const store::Segment& line);
// "meeting://line-removed" {meeting_id, id} to every web view.
void emit_line_removed(vorbellix::platform::Shell& app, std::string_view meeting_id, std::int64_t line_id);
// Reads the meeting under the database lock and sends it after releasing the lock; nothing is sent
// when the lock or the read fails. Must not be called while the caller holds the lock.
void emit_meeting(vorbellix::platform::Shell& app, ::vorbellix::meeting::MeetingState& meetings, std::string_view meeting_id);
// Adds "meeting_id" to the notice and sends it as "meeting://notice".
void emit_notice(vorbellix::platform::Shell& app, std::string_view meeting_id, core::json::OrderedJson notice);

}  // namespace vorbellix::meeting::session
