#pragma once
// The stored side of the notes steps: the meeting status, the summary with its action items (the
// items whose titles come back keep their done marks, sync ids and reminder links), the template a
// summary was written with, and speaker renames.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/clock.hpp"
#include "meeting/notes/notes_writer.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::meeting::notes {

// "UPDATE meetings SET status = ?2, detail = ?3 WHERE id = ?1"; on success the meeting goes to sync
// capture when it is attached.
[[nodiscard]] store::Result<void> set_meeting_status(store::MeetingDb& db, std::string_view id, store::MeetingStatus status,
                                                     std::optional<std::string_view> detail);
// The meeting's records to sync capture when it is attached.
void queue_meeting_sync(store::MeetingDb& db, std::string_view id);
// Replaces the summary and the whole item list in one transaction; an item whose title (full
// Unicode lower case) matches an earlier one takes over that item's sync id and reminder id, and
// is done when an earlier item of that title was; a new item's sync id is made now on `clock`. Then
// the search row and sync.
[[nodiscard]] store::Result<void> save_summary(store::MeetingDb& db, std::string_view id, std::string_view summary,
                                               std::span<const ActionItem> items, const core::Clock& clock);
// Records the template id on the meeting (none clears it); a change goes to sync.
[[nodiscard]] store::Result<void> set_summary_template(store::MeetingDb& db, std::string_view id,
                                                       std::optional<std::string_view> template_id);
// Renames one voice in the meeting's lines, then the search row and sync; the number of lines
// renamed (none renamed: nothing else is touched).
[[nodiscard]] store::Result<std::int64_t> rename_speaker(store::MeetingDb& db, std::string_view id, std::string_view from,
                                                 std::string_view to);

}  // namespace vorbellix::meeting::notes
