#pragma once
// The meeting status write of the notes steps.
#include <optional>
#include <string_view>

#include "meeting/store.hpp"

namespace vorbellix::meeting::summary {

// "UPDATE meetings SET status = ?2, detail = ?3 WHERE id = ?1"; on success the meeting goes to sync
// capture when it is attached.
[[nodiscard]] store::Result<void> set_meeting_status(store::MeetingDb& db, std::string_view id, store::MeetingStatus status,
                                                     std::optional<std::string_view> detail);

}  // namespace vorbellix::meeting::summary
