#pragma once
// history.sqlite: the one connection of the process and everything that shares it. The file keeps
// the dictations (`entries`), the scratchpad notes (`notes`), the correction suggestions the user
// turned down (`dismissed_corrections`) and the dictionary term counts (`term_uses`).
//
// Every writer of `entries` or `notes` follows one capture protocol under one holding of the
// history lock: read the sync ids of the rows a delete will remove (sync_ids_where /
// all_sync_ids), write, and only when the write succeeded hand the ids to capture_changed_rows,
// which re-reads each row and queues it for sync (a row that is gone becomes a deletion).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "db/connection.hpp"
#include "sync/capture.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix::history {

namespace sqlite = ::vorbellix::db;

struct HistoryError {
  enum class Kind {
    Db,      // "history database error: {}"
    Io,      // "could not create the history directory: {}"
    SyncId,  // "could not make a sync id: {}"
  };
  Kind kind = Kind::Db;
  std::string detail;                 // the inner error's own text
  std::optional<sqlite::DbError> db;  // set for Db

  std::string message() const;
  static HistoryError from_db(sqlite::DbError e);
  static HistoryError io(std::string text) { return {Kind::Io, std::move(text), std::nullopt}; }
  static HistoryError sync_id(std::string text) { return {Kind::SyncId, std::move(text), std::nullopt}; }
};

template <class T>
using Result = std::expected<T, HistoryError>;

// The history store's handle. The connection is opened without SQLite's own mutex: the history
// lock around the HistoryDb is what makes it safe.
struct HistoryDb {
  // Present while sync runs; the engine sets and clears it under the history lock.
  sync::capture::Handle capture;
  sqlite::Connection conn;
};

// The history member of the application state: absent when history.sqlite could not be opened.
using HistoryLock = core::Guarded<std::optional<HistoryDb>>;
inline constexpr std::string_view kHistoryLockName = "history";

}  // namespace vorbellix::history

namespace vorbellix::history::db {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::history::db";

std::string history_error_text(const HistoryError& e);

// ---- opening and upgrading ------------------------------------------------------------------------

inline constexpr std::string_view kFileName = "history.sqlite";

// One added column of the upgrade list.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};
// The columns older files lack, in the order they are added.
extern const std::vector<AddedColumn> kAddedColumns;

// Creates the folder, opens <data folder>/history.sqlite, runs the schema script, adds missing
// columns in order, back-fills sync ids, makes the unique sync-id indexes and, once per file, the
// trigram search index (history/search.hpp). Rows without a readable created_at get sync ids made
// from `clock`'s now. The first error met.
[[nodiscard]] Result<sqlite::Connection> open(const std::filesystem::path& data_folder, const core::Clock& clock);
// The same on the system clock, for callers that own no clock.
[[nodiscard]] Result<sqlite::Connection> open(const std::filesystem::path& data_folder);

// The connection from open() leaves its write-ahead log to checkpoint_if_due, so a dictation's row
// commits without waiting for a sync; the commit that brings the log to kCheckpointLimitFrames
// checkpoints it all the same.
inline constexpr int kCheckpointFrames = 1000;  // SQLite's own automatic size
inline constexpr int kCheckpointLimitFrames = 8 * kCheckpointFrames;

// Checkpoints the log when it holds kCheckpointFrames or more; a failure is logged at warn level.
// For blocking threads: it syncs the database file.
void checkpoint_if_due(HistoryDb& h);

// Adds the column when the table lacks it. Names and types are the program's own constants.
[[nodiscard]] Result<void> ensure_column(sqlite::Connection& conn, std::string_view table, std::string_view column,
                                         std::string_view type);

// Gives every row of the table without a sync id one made from its created_at (the current time
// when that is not RFC 3339). Until the unique index exists, rows that share a sync id with an
// earlier row get fresh ones too, in the same transaction. Nothing is written when no row needs
// an id.
[[nodiscard]] Result<void> backfill_sync_ids(sqlite::Connection& conn, std::string_view table,
                                             const core::Clock& clock);

// The sync-id timestamp for a created_at text: its Unix milliseconds (negative gives 0), or the
// clock's now when the text does not parse.
std::uint64_t sync_id_time(std::string_view created_at, const core::Clock& clock);

// The start-up step: opens and upgrades the file, then purges dictations past the retention as it
// stands on `clock`. Failures are logged ("history unavailable: {}", "could not purge history: {}");
// none is returned.
std::optional<HistoryDb> open_at_launch(const std::filesystem::path& data_folder, std::uint32_t retention_days,
                                        const core::Clock& clock);

// ---- sync capture ---------------------------------------------------------------------------------

// The sync ids of the rows of `table` that satisfy `condition` (?1 bound to `param`). Empty, with no
// query run, while sync is off; a failure is logged and answered as an empty list.
std::vector<std::string> sync_ids_where(HistoryDb& h, std::string_view table, std::string_view condition,
                                        const sqlite::Arg& param);
std::vector<std::string> all_sync_ids(HistoryDb& h, std::string_view table);

// Re-reads each row and queues its change (a deletion when the row is gone); a row that cannot
// be read is logged and skipped. Does nothing while sync is off.
void capture_changed_rows(HistoryDb& h, vorbellix_sync::RecordKind kind, const std::vector<std::string>& sync_ids);

struct RowChange {
  std::optional<std::int64_t> created_ms;
  vorbellix_sync::Envelope record;
};
// The row's change, or none when no such row is left (or, for a note, its body is blank).
[[nodiscard]] Result<std::optional<RowChange>> read_row_for_sync(HistoryDb& h, vorbellix_sync::RecordKind kind,
                                                                 std::string_view sync_id);

// The 16 and 5 member bodies, members in ascending name order. `row` holds the columns in the
// order of the sync SELECTs.
[[nodiscard]] Result<core::json::Json> entry_sync_body(const sqlite::Row& row);
[[nodiscard]] Result<core::json::Json> note_sync_body(const sqlite::Row& row);
// Milliseconds of the body's "created_at" when that is an RFC 3339 string.
std::optional<std::int64_t> sync_created_ms(const core::json::Json& body);

// ---- retention ------------------------------------------------------------------------------------

// Deletes the dictations older than the retention, counted back from `clock`'s now, and captures
// their deletions. 0 days does nothing. A cut-off before the representable range deletes nothing.
[[nodiscard]] Result<std::uint64_t> purge_expired(HistoryDb& h, std::uint32_t retention_days, const core::Clock& clock);

// The meeting store's database failure, shown as "meetings database: {}".
struct MeetingsDbError {
  sqlite::DbError db;
  std::string message() const { return "meetings database: " + db.message(); }
};
// Ids of the meetings that ended (or, never ended, started) more than `days` before `clock`'s now
// and are not being recorded, transcribed or summarised.
[[nodiscard]] std::expected<std::vector<std::string>, MeetingsDbError> expired_meeting_ids(sqlite::Connection& meetings,
                                                                              std::uint32_t days,
                                                                              const core::Clock& clock);

}  // namespace vorbellix::history::db
