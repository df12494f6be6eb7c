// The scratchpad notes commands.
#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "core/time_zone.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "core/args.hpp"
#include "history/commands.hpp"
#include "history/entries.hpp"
#include "text/white_space.hpp"
#include "history/hold.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::history::commands {

namespace args = core::args;

namespace {

using vorbellix_sync::RecordKind;

// The error of the commands that write. The reading ones answer an unopened database as if it held
// no notes.
constexpr std::string_view kUnavailable = "history is unavailable";

// A fresh note from create_note has an empty body and stays out of the list until text is saved. A
// NULL ?1 turns the search off; day sorts correctly as text because it is YYYY-MM-DD.
constexpr std::string_view kListSql =
    "SELECT id, created_at, updated_at, day, body FROM notes\n"
    "             WHERE trim(body) != ''\n"
    "               AND (?1 IS NULL OR body LIKE ?1)\n"
    "             ORDER BY day DESC, id DESC\n"
    "             LIMIT ?2";

// One clock reading in three forms, so a note's stamp, day and sync id agree.
struct LocalNow {
  std::string stamp;  // RFC 3339 with the local offset
  std::string day;    // YYYY-MM-DD
  std::int64_t unix_ms = 0;
};

LocalNow local_now(const core::TimeZone& zone, const core::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now());
  const auto offset = zone.offset_at(std::chrono::floor<std::chrono::seconds>(now));
  LocalNow out;
  out.stamp = core::rfc3339::format(now, offset);
  // The stamp carries the local offset, so its first ten characters are the local date: 23:30Z at
  // +02:00 gives the next day.
  out.day = out.stamp.substr(0, 10);
  out.unix_ms = core::rfc3339::unix_ms(now);
  return out;
}

// Returns std::unexpected so that a command can return it directly. The text:: namespace stays
// reachable beside this function, because a name before :: is looked up without regard to
// functions.
std::unexpected<std::string> text(const sqlite::DbError& e) {
  return std::unexpected(db::history_error_text(HistoryError::from_db(e)));
}

}  // namespace

Answer list_notes(Services& svc, const Json& args) {
  constexpr std::string_view cmd = "list_notes";
  // Arguments are read before the lock is taken, so a bad one is an error even when the database
  // is not open.
  auto search = VX_TRY(args::optional_string(cmd, args, "search"));
  auto limit = VX_TRY(args::optional_u32(cmd, args, "limit"));

  auto held = VX_TRY_AS(hold_history(svc.history), core::message_of);
  if (!held.db) return OrderedJson::array();
  HistoryDb& h = *held.db;
  std::optional<std::string> pattern;
  if (search) {
    const std::string_view trimmed = text::trim(*search);
    // A search of white space alone leaves the pattern unset and lists as if there were none.
    if (!trimmed.empty()) pattern = "%" + std::string(trimmed) + "%";
  }
  OrderedJson out = OrderedJson::array();
  auto walked = sqlite::query_all(h.conn, kListSql, {pattern, limit.value_or(200)},
                                  [&](const sqlite::Row& row) -> sqlite::Status {
                                    auto note = VX_TRY(read_note_row(row));
                                    out.push_back(note_json(note));
                                    return {};
                                  });
  // A failure answers the error alone; notes gathered so far are dropped.
  if (!walked) return text(walked.error());
  return out;
}

// The inner block ends the history lock before the settings lock is taken, so the two are not held
// together. An error from the settings lock comes after the insert: the note then exists although
// the command fails.
Answer create_note(Services& svc, const Json&) {
  std::int64_t id = 0;
  {
    auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
    HistoryDb& h = *held.db;
    const LocalNow now = local_now(*svc.zone, *svc.clock);
    // A clock before 1970 gives a negative time, which the unsigned cast would turn into a huge
    // one; it becomes 0 instead.
    auto sync_id = vorbellix_sync::new_sync_id(static_cast<std::uint64_t>(now.unix_ms < 0 ? 0 : now.unix_ms));
    if (!sync_id) return std::unexpected(HistoryError::sync_id(sync_id.error().message()).message());
    auto inserted = sqlite::execute(h.conn,
                                    "INSERT INTO notes (created_at, updated_at, day, body, sync_id)\n"
                                    "             VALUES (?1, ?2, ?3, '', ?4)",
                                    {now.stamp, now.stamp, now.day, *sync_id});
    if (!inserted) return text(inserted.error());
    // Read while the lock is still held, since a later insert on this connection would replace the
    // value.
    id = h.conn.last_insert_rowid();
  }
  if (svc.settings) {
    std::optional<settings::Settings> snapshot;
    {
      auto s = VX_TRY_AS(svc.settings->lock(), core::message_of);
      s->scratchpad.last_note_id = id;
      // Copied under the lock and passed on after its release, so the callback may take the
      // settings lock itself.
      snapshot = *s;
    }
    if (svc.settings_changed) svc.settings_changed(*snapshot);
  }
  return id;
}

Answer save_note(Services& svc, const Json& args) {
  constexpr std::string_view cmd = "save_note";
  auto id = VX_TRY(args::required_i64(cmd, args, "id"));
  auto body = VX_TRY(args::required_string(cmd, args, "body"));

  auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
  HistoryDb& h = *held.db;
  const LocalNow now = local_now(*svc.zone, *svc.clock);
  // The note keeps its day; only body and updated_at change. An id without a row updates nothing
  // and still answers null.
  auto saved = sqlite::execute(h.conn, "UPDATE notes SET body = ?2, updated_at = ?3 WHERE id = ?1",
                               {id, body, now.stamp});
  if (!saved) return text(saved.error());
  db::capture_changed_rows(h, RecordKind::Note, db::sync_ids_where(h, "notes", "id = ?1", id));
  return nullptr;
}

Answer delete_note(Services& svc, const Json& args) {
  auto id = VX_TRY(args::required_i64("delete_note", args, "id"));
  auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
  HistoryDb& h = *held.db;
  // Read before the DELETE, because the sync id goes with the row. The capture follows a
  // successful delete, so a failed one queues nothing.
  auto ids = db::sync_ids_where(h, "notes", "id = ?1", id);
  auto deleted = sqlite::execute(h.conn, "DELETE FROM notes WHERE id = ?1", {id});
  if (!deleted) return text(deleted.error());
  db::capture_changed_rows(h, RecordKind::Note, ids);
  return nullptr;
}

Answer get_note(Services& svc, const Json& args) {
  auto id = VX_TRY(args::required_i64("get_note", args, "id"));
  auto held = VX_TRY_AS(hold_history(svc.history), core::message_of);
  if (!held.db) return nullptr;
  auto note = sqlite::query_one(held.db->conn, "SELECT id, created_at, updated_at, day, body FROM notes WHERE id = ?1",
                                {id}, read_note_row);
  if (!note) return text(note.error());
  // The outer result carries a database error, the inner optional the row: an unknown id answers
  // null, not an error.
  if (!*note) return nullptr;
  return note_json(**note);
}

}  // namespace vorbellix::history::commands
