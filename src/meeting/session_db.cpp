/*
 * Opens the meetings database on first use, resolves a meeting's folder and reads, rewrites or
 * deletes transcript lines. Callers first take the guard from db() and pass the database it holds
 * to the line functions. When sync is on, a write also finds the meeting behind the line and
 * queues a change for it.
 */
#include "meeting/session_db.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "db/query.hpp"

namespace vorbellix::meeting::session {

namespace {

store::Result<std::optional<std::string>> meeting_of_line(store::MeetingDb& db, std::int64_t line) {
  auto id = VX_TRY_AS(db::query_one(db.conn, "SELECT meeting_id FROM segments WHERE id = ?1", {line},
                          [](const db::Row& row) { return row.get<std::string>(0); }), store::MeetingStoreError::database);
  return id;
}

}  // namespace

// A failed open leaves the cell empty, so the next call tries again. The returned guard keeps the
// lock until the caller lets it go.
std::expected<DbGuard, std::string> db(MeetingDbCell& cell) {
  auto guard = cell.lock();
  if (!guard) return std::unexpected(std::string("the meetings database is unavailable"));
  if (!guard->get()) {
    auto opened = VX_TRY_AS(store::open(store::db_path()), core::message_of);
    guard->get() = std::move(opened);
  }
  return std::move(*guard);
}

bool is_meeting_id(std::string_view id) { return core::ids::is_uuid(id); }

std::optional<std::filesystem::path> meeting_dir(std::string_view id) {
  if (!is_meeting_id(id)) return std::nullopt;
  const auto base = core::paths::profile_data_dir() / "meetings";
  auto dir = base / std::filesystem::path(id);
  // A second check, on the joined path: the folder must lie directly under meetings and bear the
  // id as its last part. Whether it exists is not tested.
  if (dir.parent_path() != base || dir.filename() != std::filesystem::path(id)) return std::nullopt;
  return dir;
}

store::Result<std::optional<store::Segment>> read_segment(store::MeetingDb& db, std::int64_t id) {
  auto line = VX_TRY_AS(db::query_one(db.conn,
                                      "SELECT id, meeting_id, source, speaker, start_ms, end_ms, text, original_text\n"
                                      "FROM segments WHERE id = ?1",
                                      {id}, store::segment_from_row),
                        store::MeetingStoreError::database);
  return line;
}

store::Result<void> update_segment(store::MeetingDb& db, std::int64_t id, std::string_view text,
                                   std::int64_t start_ms, std::int64_t end_ms) {
  VX_TRY_AS(db::execute(db.conn, "UPDATE segments SET text = ?2, start_ms = ?3, end_ms = ?4 WHERE id = ?1",
                        {id, text, start_ms, end_ms}), store::MeetingStoreError::database);
  if (!db.sync) return {};
  // An id with no row updates nothing, finds no meeting and still succeeds.
  auto meeting = VX_TRY(meeting_of_line(db, id));
  if (meeting) store::queue_meeting_change(db, *meeting);
  return {};
}

store::Result<void> delete_segments(store::MeetingDb& db, std::span<const std::int64_t> ids) {
  std::vector<std::string> meetings;
  for (const std::int64_t line : ids) {
    if (db.sync) {
      // Looked up before the delete, because afterwards the row can no longer name its meeting.
      auto meeting = VX_TRY(meeting_of_line(db, line));
      if (meeting && std::find(meetings.begin(), meetings.end(), *meeting) == meetings.end())
        meetings.push_back(std::move(*meeting));
    }
    if (auto ok = db::execute(db.conn, "DELETE FROM segments WHERE id = ?1", {line}); !ok)
      return std::unexpected(store::MeetingStoreError::database(ok.error()));
  }
  // One change per meeting: five lines from two meetings queue two. Without sync the list is
  // empty.
  for (const std::string& m : meetings) store::queue_meeting_change(db, m);
  return {};
}

}  // namespace vorbellix::meeting::session
