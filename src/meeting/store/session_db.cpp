/*
 * Hands out the meetings database under its lock, maps meeting ids to folders, and reads, rewrites
 * and deletes transcript lines. The line functions take an already open MeetingDb, so a caller
 * first gets a guard from db() and keeps it for as long as it uses the connection. When a sync
 * handle is present, a write also finds the line's meeting and passes it to queue_meeting_change;
 * deletes find it beforehand and queue it after the commit.
 */
#include "meeting/store/session_db.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"

namespace vorbellix::meeting::store {

namespace {

store::Result<std::optional<std::string>> meeting_of_line(store::MeetingDb& db, std::int64_t line) {
  auto id = VX_TRY_AS(db::query_one(db.conn, "SELECT meeting_id FROM segments WHERE id = ?1", {line},
                          [](const db::Row& row) { return row.get<std::string>(0); }), store::MeetingStoreError::database);
  return id;
}

}  // namespace

std::expected<DbGuard, std::string> db(MeetingDbCell& cell) {
  auto guard = cell.lock();
  if (!guard) return std::unexpected(std::string("the meetings database is unavailable"));
  // The open runs while the lock is held, so two threads making the first call can't both open the
  // file. On failure the macro returns before the assignment, which leaves the cell empty.
  if (!guard->get()) {
    auto opened = VX_TRY_AS(store::open(store::db_path(), *cell.clock), core::message_of);
    guard->get() = std::move(opened);
  }
  return std::move(*guard);
}

bool is_meeting_id(std::string_view id) { return core::ids::is_uuid(id); }

std::optional<std::filesystem::path> meeting_dir(std::string_view id) {
  if (!is_meeting_id(id)) return std::nullopt;
  const auto base = core::paths::profile_data_dir() / "meetings";
  auto dir = base / std::filesystem::path(id);
  // An absolute id would replace base in the join, and one such as "a/b" would have base/a as its
  // parent; either way the parent differs from base and no path is returned.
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
  // An id without a row changes nothing and still succeeds; this lookup then comes back empty and
  // no meeting is queued.
  auto meeting = VX_TRY(meeting_of_line(db, id));
  if (meeting) store::queue_meeting_change(db, *meeting);
  return {};
}

namespace {

// Deletes the lines (all, or only those the user never edited) in one transaction; the ids that
// went, in order. Sync capture hears of their meetings only once the deletes are committed.
store::Result<std::vector<std::int64_t>> delete_lines_at_once(store::MeetingDb& db, std::span<const std::int64_t> ids,
                                                             bool unedited_only) {
  std::vector<std::int64_t> gone;
  if (ids.empty()) return gone;
  std::vector<std::string> meetings;
  auto tx = VX_TRY_AS(db::Transaction::begin(db.conn), store::MeetingStoreError::database);
  const std::string_view sql = unedited_only ? "DELETE FROM segments WHERE id = ?1 AND original_text IS NULL"
                                             : "DELETE FROM segments WHERE id = ?1";
  for (const std::int64_t line : ids) {
    std::optional<std::string> meeting;
    // The meeting has to be read before the delete, since the line's row is what links the id to
    // it.
    if (db.sync) meeting = VX_TRY(meeting_of_line(db, line));
    const std::int64_t changed = VX_TRY_AS(db::execute(db.conn, sql, {line}), store::MeetingStoreError::database);
    if (changed == 0) continue;
    gone.push_back(line);
    // Each meeting is kept once, so many deleted lines of one meeting queue a single change.
    if (meeting && std::find(meetings.begin(), meetings.end(), *meeting) == meetings.end()) meetings.push_back(std::move(*meeting));
  }
  VX_TRY_AS(tx.commit(), store::MeetingStoreError::database);
  for (const std::string& m : meetings) store::queue_meeting_change(db, m);
  return gone;
}

}  // namespace

store::Result<void> delete_segments(store::MeetingDb& db, std::span<const std::int64_t> ids) {
  VX_TRY(delete_lines_at_once(db, ids, false));
  return {};
}

store::Result<std::vector<std::int64_t>> delete_unedited_segments(store::MeetingDb& db, std::span<const std::int64_t> ids) {
  return delete_lines_at_once(db, ids, true);
}

store::Result<bool> update_unedited_segment(store::MeetingDb& db, std::int64_t id, std::string_view text, std::int64_t start_ms,
                                            std::int64_t end_ms) {
  const std::int64_t changed = VX_TRY_AS(
      db::execute(db.conn, "UPDATE segments SET text = ?2, start_ms = ?3, end_ms = ?4 WHERE id = ?1 AND original_text IS NULL",
                  {id, text, start_ms, end_ms}),
      store::MeetingStoreError::database);
  // Zero means either no such line or one with original_text set; the test sits in the UPDATE
  // itself, so no separate read can go out of date before the write.
  if (changed == 0) return false;
  if (db.sync) {
    auto meeting = VX_TRY(meeting_of_line(db, id));
    if (meeting) store::queue_meeting_change(db, *meeting);
  }
  return true;
}

}  // namespace vorbellix::meeting::store
