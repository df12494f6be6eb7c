#pragma once
// The locked meetings database, the meeting folders, and the transcript-line writes that the
// start-up steps make.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::meeting::store {

// The meetings database, opened on first use, and the clock its opening reads (the application's).
struct MeetingDbCell : core::Guarded<std::optional<store::MeetingDb>> {
  using Guarded::Guarded;
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
};
// Exclusive use of the open meetings database; `(*guard)->conn`.
using DbGuard = MeetingDbCell::Guard;

// Locks the meetings database held in `cell`, opening meetings.sqlite on first use. The open
// failure's text (nothing is kept, so the next call tries again), or "the meetings database is
// unavailable" when the lock is poisoned. A thread holding the guard must not ask again.
[[nodiscard]] std::expected<DbGuard, std::string> db(MeetingDbCell& cell);

// A meeting id as the program makes them: a UUID in its 36-character text. Only such an id is
// ever turned into a path: ids also arrive through sync, from other devices.
bool is_meeting_id(std::string_view id);

// <profile data folder>/meetings/<id>; nothing for an id that is not a meeting id.
std::optional<std::filesystem::path> meeting_dir(std::string_view id);

// The line with that id, none when there is none.
[[nodiscard]] store::Result<std::optional<store::Segment>> read_segment(store::MeetingDb& db, std::int64_t id);

// "UPDATE segments SET text = ?2, start_ms = ?3, end_ms = ?4 WHERE id = ?1", then the line's meeting
// goes to sync capture.
[[nodiscard]] store::Result<void> update_segment(store::MeetingDb& db, std::int64_t id, std::string_view text,
                                                 std::int64_t start_ms, std::int64_t end_ms);
// Deletes each line; their meetings go to sync capture. An empty list does nothing.
[[nodiscard]] store::Result<void> delete_segments(store::MeetingDb& db, std::span<const std::int64_t> ids);
// The live transcript's own writes, which never touch a line the user edited: whether the line
// changed, and the ids deleted (in order). The deletes run in one transaction.
[[nodiscard]] store::Result<bool> update_unedited_segment(store::MeetingDb& db, std::int64_t id, std::string_view text,
                                                          std::int64_t start_ms, std::int64_t end_ms);
[[nodiscard]] store::Result<std::vector<std::int64_t>> delete_unedited_segments(store::MeetingDb& db,
                                                                               std::span<const std::int64_t> ids);

}  // namespace vorbellix::meeting::store
