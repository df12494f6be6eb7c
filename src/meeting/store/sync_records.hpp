#pragma once
// A meeting as the sync engine takes it: one group "meeting:{id}" of records, in this order: the
// meeting, its notes, its summary, its transcript, one per action item, one per chat message. An
// empty group stands for a meeting that is gone. Entry points for writers are
// changed_meeting_records and queue_meeting_change (store.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "meeting/store/store.hpp"
#include "sync/capture.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix::meeting::store {

using Records = std::vector<sync::capture::CapturedRecord>;

// The records of a meeting read just before, in group order.
[[nodiscard]] Result<Records> meeting_sync_records(MeetingDb& db, const Meeting& meeting);

// One record of the kind from its data object; the time goes in front of it.
[[nodiscard]] Result<sync::capture::CapturedRecord> sync_change(vorbellix_sync::RecordKind kind,
                                                                const core::json::Json& data,
                                                                std::optional<std::int64_t> time);

// The conditions a chat record query may select by; ?1 is the meeting or the project id.
enum class ChatFilter {
  Meeting,      // meeting_id = ?1
  ProjectOwn,   // meeting_id IS NULL AND project_id = ?1
  SyncId,       // sync_id = ?1: one message, as sync applies it
};
// The chat messages with a sync id that the filter selects, by id, each carrying its creation time.
[[nodiscard]] Result<Records> chat_sync_records(MeetingDb& db, ChatFilter filter, std::string_view parameter);

// The meeting's action items with a sync id, by sort then id, as data objects.
[[nodiscard]] Result<std::vector<core::json::Json>> todo_sync_records(MeetingDb& db, std::string_view meeting_id);
[[nodiscard]] db::Result<core::json::Json> todo_record_data(const db::Row& row);

void append_records(Records& to, Records from);

// RFC 3339 in UTC with milliseconds ("1970-01-01T00:00:00.000Z"); a time no four-digit year holds
// gives the text of 0 ms.
std::string chat_time_text(std::int64_t unix_ms);

}  // namespace vorbellix::meeting::store
