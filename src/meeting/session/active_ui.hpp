#pragma once
// The running meeting's public state ("meeting://active") and its publishing, the title change and
// the full-text row.
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "meeting/session/app_meetings.hpp"
#include "meeting/session/running.hpp"
#include "meeting/store/store.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting::session {

core::json::OrderedJson meeting_state(const ActiveState& state);
void emit_active(vorbellix::platform::Shell& app, const std::optional<ActiveState>& state);
// Emits the state, binds or unbinds the Mark shortcut, refreshes the menu bar and the bar.
void sync_active_meeting_ui(vorbellix::platform::Shell& app, AppMeetings& meetings);
[[nodiscard]] store::Result<void> set_meeting_title(store::MeetingDb& db, std::string_view id, std::string_view title);
void rename_running_meeting(vorbellix::platform::Shell& app, AppMeetings& meetings, std::string_view id, std::string_view title);
[[nodiscard]] store::Result<void> reindex_meeting_fts(store::MeetingDb& db, std::string_view id);

}  // namespace vorbellix::meeting::session
