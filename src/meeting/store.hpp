#pragma once
// What the start-up steps need of the meeting store: the meetings database object (MeetingState holds it),
// the meeting row as read from the meeting column list, the store's error, the hand-over of a
// changed meeting to sync capture, and the retention purge.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "db/connection.hpp"
#include "settings/settings.hpp"
#include "sync/capture.hpp"

namespace vorbellix::meeting::store {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::store";
inline constexpr std::string_view kFileName = "meetings.sqlite";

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
  std::string attendees = "[]";  // JSON array of texts, as stored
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

[[nodiscard]] db::Result<Meeting> meeting_from_row(const db::Row& row);

struct MeetingStoreError {
  enum class Kind { Database, Folder, MeetingNotFound, ProjectNotFound, SyncId };
  Kind kind = Kind::Database;
  std::string detail;  // the inner error's text, or the id

  // "meetings database: {}", "meetings folder: {}", "meeting {} does not exist", "project {} does not
  // exist", "could not make a sync id: {}".
  std::string message() const;
  static MeetingStoreError database(const db::DbError& e) { return {Kind::Database, e.message()}; }
};

template <class T>
using Result = std::expected<T, MeetingStoreError>;

// <profile data folder>/meetings.sqlite
std::filesystem::path db_path();

// Opens the file with the program's standard connection settings (write-ahead log, 5 s busy
// time-out, foreign keys on), with an empty sync member. The schema is the store's own.
[[nodiscard]] Result<MeetingDb> open(const std::filesystem::path& path);

// The meeting's change as sync capture takes it: the deletion keyed meeting:{id} when the meeting
// is gone. The record group of a live meeting is built by the meeting store's sync records; until
// they are in this build, a live meeting yields nothing to queue.
[[nodiscard]] Result<std::optional<sync::capture::CapturedChange>> changed_meeting_records(MeetingDb& db, std::string_view id);
// Queues the meeting's change when sync capture is attached; a read failure is logged ("sync: could
// not read a changed meeting: {}").
void queue_meeting_change(MeetingDb& db, std::string_view id);

// Deletes the meetings past the notetaker's retention (none set: nothing expires), each with its
// search row in one transaction and its folder after the commit. Failures are logged and the purge
// goes on with the next meeting. `meetings_db` is the held database (MeetingState's).
void purge_expired_meetings(core::Guarded<std::optional<MeetingDb>>& meetings_db, const settings::Settings& settings);

}  // namespace vorbellix::meeting::store
