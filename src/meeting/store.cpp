/*
 * Opens the meetings database, turns stored rows into meetings, and deletes the meetings that have
 * outlived the retention setting. The purge holds the database lock from its first read to its
 * last folder removal. For each expired meeting it keeps a fixed order: rows deleted and
 * committed, the change queued for sync, then the folder removed. The sync step depends on that
 * order, because it yields a deletion only when it no longer finds the meeting's row.
 */
#include "meeting/store.hpp"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "history/db.hpp"
#include "meeting/session_db.hpp"

namespace vorbellix::meeting::store {

namespace {

struct StatusName {
  MeetingStatus status;
  std::string_view text;
};
// Both conversions below search this table, so a new status needs an entry here and a larger array
// size; without one it would be written as "ready" and its text read back as Ready.
constexpr std::array<StatusName, 5> kStatusNames = {{
    {MeetingStatus::Recording, "recording"},
    {MeetingStatus::Transcribing, "transcribing"},
    {MeetingStatus::Summarizing, "summarizing"},
    {MeetingStatus::Ready, "ready"},
    {MeetingStatus::Failed, "failed"},
}};

template <class T>
db::Status take(const db::Row& row, int index, T& out) {
  auto v = VX_TRY(row.get<T>(index));
  out = std::move(v);
  return {};
}

}  // namespace

std::string_view status_text(MeetingStatus status) {
  for (const auto& n : kStatusNames)
    if (n.status == status) return n.text;
  return "ready";
}

MeetingStatus parse_status(std::string_view text) {
  for (const auto& n : kStatusNames)
    if (n.text == text) return n.status;
  return MeetingStatus::Ready;
}

// The indexes follow kMeetingColumns one for one, so a column added there in the middle shifts
// every later index here. After the first failure `ok` stays an error, the remaining reads are
// skipped, and that error is returned in place of the meeting.
db::Result<Meeting> meeting_from_row(const db::Row& row) {
  Meeting m;
  std::string status;
  db::Status ok = take(row, 0, m.id);
  if (ok) ok = take(row, 1, m.title);
  if (ok) ok = take(row, 2, m.started_at);
  if (ok) ok = take(row, 3, m.ended_at);
  if (ok) ok = take(row, 4, status);
  if (ok) ok = take(row, 5, m.detail);
  if (ok) ok = take(row, 6, m.platform);
  if (ok) ok = take(row, 7, m.calendar_event_id);
  if (ok) ok = take(row, 8, m.attendees);
  if (ok) ok = take(row, 9, m.notes);
  if (ok) ok = take(row, 10, m.summary);
  if (ok) ok = take(row, 11, m.summary_stale);
  if (ok) ok = take(row, 12, m.import_source);
  if (ok) ok = take(row, 13, m.has_system_audio);
  if (ok) ok = take(row, 14, m.audio_base_ms);
  if (ok) ok = take(row, 15, m.project_id);
  if (ok) ok = take(row, 16, m.summary_template);
  VX_TRY(ok);
  m.status = parse_status(status);
  return m;
}

std::string MeetingStoreError::message() const {
  switch (kind) {
    case Kind::Database: return "meetings database: " + detail;
    case Kind::Folder: return "meetings folder: " + detail;
    case Kind::MeetingNotFound: return "meeting " + detail + " does not exist";
    case Kind::ProjectNotFound: return "project " + detail + " does not exist";
    case Kind::SyncId: return "could not make a sync id: " + detail;
  }
  return detail;
}

std::filesystem::path db_path() { return core::paths::profile_data_dir() / kFileName; }

Result<MeetingDb> open(const std::filesystem::path& path) {
  db::OpenOptions options;
  // SQLite leaves foreign keys off by default. delete_meeting_rows relies on them: without this
  // setting a meeting's lines, action items and chat would stay behind.
  options.foreign_keys = true;
  auto conn = VX_TRY_AS(db::Connection::open(path, options), MeetingStoreError::database);
  return MeetingDb{nullptr, std::move(conn)};
}

Result<std::optional<sync::capture::CapturedChange>> changed_meeting_records(MeetingDb& db, std::string_view id) {
  auto found = VX_TRY_AS(db::query_one(db.conn, "SELECT 1 FROM meetings WHERE id = ?1", {id},
                             [](const db::Row&) { return true; }), MeetingStoreError::database);
  if (found.has_value()) return std::optional<sync::capture::CapturedChange>();
  return std::optional<sync::capture::CapturedChange>(sync::capture::CapturedChange{"meeting:" + std::string(id), {}});
}

void queue_meeting_change(MeetingDb& db, std::string_view id) {
  if (!db.sync) return;
  // The outer result tells whether the read worked, the inner optional whether there is anything
  // to queue. A failed read loses only this change; the caller is not told.
  auto change = changed_meeting_records(db, id);
  if (!change) {
    core::log::warn(kLogTarget, "sync: could not read a changed meeting: {}", change.error().message());
    return;
  }
  if (*change) sync::capture::queue_change(*db.sync, std::move(**change));
}

namespace {

// The search table is virtual and cannot hold a foreign key, so its row needs a delete of its own;
// sharing one transaction keeps a search row from outliving its meeting.
db::Status delete_meeting_rows(db::Connection& conn, const std::string& id) {
  auto tx = VX_TRY(db::Transaction::begin(conn));
  VX_TRY(db::execute(conn, "DELETE FROM meeting_fts WHERE meeting_id = ?1", {id}));
  // The meeting's lines, action items and chat go with it through their cascading foreign keys.
  VX_TRY(db::execute(conn, "DELETE FROM meetings WHERE id = ?1", {id}));
  return tx.commit();
}

}  // namespace

void purge_expired_meetings(core::Guarded<std::optional<MeetingDb>>& meetings_db, const settings::Settings& settings) {
  const auto days = settings.notetaker.retention_days;
  if (!days) return;
  auto guard = session::db(meetings_db);
  if (!guard) return;
  MeetingDb& mdb = guard->get().value();
  auto ids = history::db::expired_meeting_ids(mdb.conn, *days);
  if (!ids) return;
  for (const std::string& id : *ids) {
    // A meeting's audio is removed only once its rows are gone for good: a failed delete keeps both.
    if (auto ok = delete_meeting_rows(mdb.conn, id); !ok) {
      core::log::warn(kLogTarget, "meeting {}: could not delete an expired meeting: {}", id,
                      MeetingStoreError::database(ok.error()).message());
      continue;
    }
    queue_meeting_change(mdb, id);
    const auto dir = session::meeting_dir(id);
    if (!dir) continue;
    // With an error code, remove_all reports a failure instead of throwing, and a folder that does
    // not exist is not an error, so a meeting without one is passed over quietly.
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    if (ec)
      core::log::warn(kLogTarget, "meeting {}: could not remove the folder of an expired meeting: {}", id,
                      MeetingStoreError{MeetingStoreError::Kind::Folder, core::fs::io_text(ec)}.message());
  }
}

}  // namespace vorbellix::meeting::store
