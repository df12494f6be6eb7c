#pragma once
// The meetings database: its one connection (MeetingState holds it), its schema with the columns
// that later builds added and the repairs made at every open, the meeting row as read from the
// meeting column list, the store's error, the hand-over of a changed meeting to sync capture, and
// the retention purge.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "db/connection.hpp"
#include "settings/settings.hpp"
#include "sync/capture.hpp"

namespace vorbellix::meeting::store {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::store";
inline constexpr std::string_view kFileName = "meetings.sqlite";

struct MeetingDbCell;

// The one meetings connection of the process, with the sync engine's capture handle while sync runs.
struct MeetingDb {
  sync::capture::Handle sync;
  db::Connection conn;
};

enum class MeetingStatus { Recording, Transcribing, Summarizing, Ready, Failed };

// "recording", "transcribing", "summarizing", "ready", "failed".
std::string_view status_text(MeetingStatus status);
// Any text but the four others reads as Ready.
MeetingStatus parse_status(std::string_view text);

struct Meeting {
  std::string id;
  std::string title;
  std::int64_t started_at = 0;  // Unix milliseconds
  std::optional<std::int64_t> ended_at;
  MeetingStatus status = MeetingStatus::Ready;
  std::optional<std::string> detail;
  std::optional<std::string> platform;
  std::optional<std::string> calendar_event_id;
  std::vector<std::string> attendees;  // stored as a JSON array of texts
  std::string notes;
  std::optional<std::string> summary;
  bool summary_stale = false;
  std::optional<std::string> import_source;
  bool has_system_audio = false;
  std::int64_t audio_base_ms = 0;
  std::optional<std::string> project_id;
  std::optional<std::string> summary_template;
};

// The columns meeting_from_row reads, in its order.
inline constexpr std::string_view kMeetingColumns =
    "id, title, started_at, ended_at, status, detail, platform, calendar_event_id, attendees, notes, summary, "
    "summary_stale, import_source, has_system_audio, audio_base_ms, project_id, summary_template";
inline constexpr std::string_view MEETING_COLUMNS = kMeetingColumns;

// An attendees column that is not a JSON array of texts reads as no attendees.
[[nodiscard]] db::Result<Meeting> meeting_from_row(const db::Row& row);

struct MeetingStoreError {
  enum class Kind { Database, Folder, MeetingNotFound, ProjectNotFound, SyncId, Search };
  Kind kind = Kind::Database;
  std::string detail;  // the inner error's text, or the id

  // "meetings database: {}", "meetings folder: {}", "meeting {} does not exist", "project {} does not
  // exist", "could not make a sync id: {}"; a refused search is its sentence alone.
  std::string message() const;
  static MeetingStoreError database(const db::DbError& e) { return {Kind::Database, e.message()}; }
};

// A database failure as the sentence a page command answers with ("meetings database: {}").
inline std::string database_failure(const db::DbError& e) { return MeetingStoreError::database(e).message(); }

template <class T>
using Result = std::expected<T, MeetingStoreError>;

// <profile data folder>/meetings.sqlite
std::filesystem::path db_path();

// Every statement is idempotent: the text runs at every open. The columns that later builds added
// are not in it; open adds them.
extern const db::FixedSql SCHEMA;
// The indexes that need the sync ids filled first (two of them are unique on them).
extern const db::FixedSql INDEXES;

// The tables that gained columns after the first build.
enum class StoreTable { Meetings, Segments, Todos, Chat };

// A column name or declaration written into the program.
class FixedText {
 public:
  consteval FixedText(const char* text) : text_(text) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

struct LateColumn {
  StoreTable table;
  FixedText column;
  FixedText declaration;
};
// In the order they are added.
extern const std::array<LateColumn, 7> LATE_COLUMNS;

// The parent folder is made when missing; then the schema, the late columns, the sync ids of older
// rows (dated on `clock` where a row has no time), the indexes and the repairs, in that order. Any
// failure closes the connection again.
[[nodiscard]] Result<MeetingDb> open(const std::filesystem::path& path, const core::Clock& clock);

// Adds the column unless the table has one of exactly that name.
[[nodiscard]] Result<void> add_column_if_missing(MeetingDb& db, StoreTable table, FixedText column, FixedText declaration);

// (row id, the time its sync id should carry, if known)
using BackfillRow = std::pair<std::int64_t, std::optional<std::int64_t>>;
enum class BackfillQuery { Todos, Chat };
[[nodiscard]] Result<std::vector<BackfillRow>> backfill_rows(MeetingDb& db, BackfillQuery query);
// Gives every action item and chat message without a sync id one that carries its meeting's start
// (or the message's time; the current time on `clock` when neither is known), all in one transaction.
[[nodiscard]] Result<void> backfill_sync_ids(MeetingDb& db, const core::Clock& clock);

// The start-up repairs: action items with no letter or digit in their title are deleted, and
// summaries lose the code-fence lines an earlier notes step left in them. Unreadable rows are passed
// over.
[[nodiscard]] Result<void> clean_old_rows(MeetingDb& db);
// Reads a row of (id, title): the id when the title holds no letter or digit; none when it holds one,
// or when the row does not read.
std::optional<std::int64_t> todo_row_is_empty(const db::Row& row);

// The meeting's change as sync capture takes it: the deletion keyed meeting:{id} when the meeting
// is gone. The record group of a live meeting is built by the meeting store's sync records; until
// they are in this build, a live meeting yields nothing to queue.
[[nodiscard]] Result<std::optional<sync::capture::CapturedChange>> changed_meeting_records(MeetingDb& db, std::string_view id);
// Queues the meeting's change when sync capture is attached; a read failure is logged ("sync: could
// not read a changed meeting: {}").
void queue_meeting_change(MeetingDb& db, std::string_view id);

// Deletes the meetings past the notetaker's retention (none set: nothing expires), each with its
// search row in one transaction and its folder after the commit. Failures are logged and the purge
// goes on with the next meeting. `meetings_db` is the held database (MeetingState's); the age is
// read on `clock`.
void purge_expired_meetings(MeetingDbCell& meetings_db, const settings::Settings& settings,
                            const core::Clock& clock);

}  // namespace vorbellix::meeting::store
