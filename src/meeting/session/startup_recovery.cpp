/*
 * Brings stored meetings back in order through two separate passes. The recovery pass collects the
 * ids of unfinished meetings, lets go of the database, then either sends each meeting to a task
 * that re-processes its audio or closes it at once. The echo pass holds the database from start to
 * end while it reads unedited lines, rewrites or deletes them and counts the meetings touched.
 * Both read through a shared loop that is given a reader for one row.
 */
#include "meeting/session/startup_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "dictionary/echo.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/session/app_meetings.hpp"
#include "meeting/store/session_db.hpp"
#include "settings/prompt_terms.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::session {

namespace {

// Built on the first call and kept, because the column list is put in at run time. The rows go to
// store::meeting_from_row, so the columns must stay the ones it reads.
const std::string& interrupted_query() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM meetings\n"
      "             WHERE status IN ('recording', 'transcribing', 'summarizing')\n"
      "             ORDER BY started_at",
      store::kMeetingColumns);
  return sql;
}

// The column order is a contract with next_segment_without_original, which reads the fields by
// index from 0 to 4.
constexpr std::string_view kUneditedLinesQuery =
    "SELECT id, meeting_id, text, start_ms, end_ms FROM segments\n"
    "                 WHERE original_text IS NULL";

// Reads until the reader gives an empty optional and returns the whole list, so the statement is
// gone before a caller changes the table it read from. An error part-way drops the rows read so
// far.
template <class T, class Read>
db::Result<std::vector<T>> read_all(db::Connection& conn, std::string_view sql, Read read) {
  auto stmt = VX_TRY(conn.prepare(sql));
  std::vector<T> out;
  for (;;) {
    auto next = VX_TRY(read(stmt));
    if (!next) return out;
    out.push_back(std::move(*next));
  }
}

// The guard ends with this function, so close_as_interrupted can lock the database again for each
// id. A failed read gives the same empty list as having no unfinished meetings.
std::vector<std::string> interrupted_meeting_ids(store::MeetingDbCell& meetings_db) {
  auto guard = store::db(meetings_db);
  if (!guard) return {};
  auto meetings = read_all<store::Meeting>(guard->get()->conn, interrupted_query(), next_interrupted_meeting);
  if (!meetings) return {};
  std::vector<std::string> ids;
  for (auto& m : *meetings) ids.push_back(std::move(m.id));
  return ids;
}

// Only the error code decides, so an empty mic.pcm still counts as a recording. An id that yields
// no folder counts as none.
bool has_mic_recording(std::string_view meeting_id) {
  const auto dir = store::meeting_dir(meeting_id);
  if (!dir) return false;
  std::error_code ec;
  (void)std::filesystem::status(*dir / "mic.pcm", ec);
  return !ec;
}

void close_as_interrupted(store::MeetingDbCell& meetings_db, const std::string& meeting_id) {
  auto guard = store::db(meetings_db);
  if (!guard) return;
  (void)notes::set_meeting_status(*guard->get(), meeting_id, store::MeetingStatus::Ready, "interrupted");
}

// The echo pass under the held database; the first error ends it.
store::Result<std::size_t> strip_stored_echo(store::MeetingDb& mdb, std::span<const std::string> terms,
                                             const StripEcho& strip) {
  auto lines = VX_TRY_AS(read_all<StoredLine>(mdb.conn, kUneditedLinesQuery, next_segment_without_original), store::MeetingStoreError::database);
  std::vector<std::int64_t> doomed;
  std::vector<std::string> changed;
  for (const StoredLine& line : lines) {
    std::string cleaned = strip(line.text, terms);
    if (cleaned == line.text) continue;
    // update_segment leaves original_text alone, so a rewritten line still counts as unedited and
    // is checked again on the next pass.
    if (!text::is_blank(cleaned)) {
      VX_TRY(update_segment(mdb, line.id, cleaned, line.start_ms, line.end_ms));
    } else {
      doomed.push_back(line.id);
    }
    // Counts meetings, not lines: three changed lines in two meetings give 2.
    if (std::find(changed.begin(), changed.end(), line.meeting_id) == changed.end()) changed.push_back(line.meeting_id);
  }
  // Deletes come after the loop, so a failed update returns before a line is removed.
  VX_TRY(delete_segments(mdb, doomed));
  return changed.size();
}

}  // namespace

void recover_meeting(vorbellix::platform::Shell& app, const std::string& meeting_id, const Reprocess& reprocess) {
  if (auto ok = reprocess(app, meeting_id); !ok)
    core::log::warn(kLogTarget, "meeting {}: could not be recovered: {}", meeting_id, ok.error());
}

void recover_interrupted_meetings(vorbellix::platform::Shell& app, store::MeetingDbCell& meetings_db, const Reprocess& reprocess) {
  for (const std::string& id : interrupted_meeting_ids(meetings_db)) {
    if (!has_mic_recording(id)) {
      close_as_interrupted(meetings_db, id);
      continue;
    }
    core::log::info(kLogTarget, "meeting {}: finishing after an interrupted session", id);
    // The task may outlive this call, so it copies the id and the callback; the shell goes by
    // pointer and must outlive the task.
    vorbellix::platform::Shell* shell = &app;
    // A task thread of its own, never one of the blocking pool's few: a re-processing takes minutes,
    // several run side by side, and the pool answers the pages' requests meanwhile.
    core::Runtime::global().spawn([shell, id, reprocess] { recover_meeting(*shell, id, reprocess); });
  }
}

db::Result<std::optional<store::Meeting>> next_interrupted_meeting(db::Statement& stmt) {
  auto more = VX_TRY(stmt.step());
  if (!more) return std::optional<store::Meeting>();
  auto m = VX_TRY(store::meeting_from_row(stmt.row()));
  return std::optional<store::Meeting>(std::move(m));
}

db::Result<std::optional<StoredLine>> next_segment_without_original(db::Statement& stmt) {
  auto more = VX_TRY(stmt.step());
  if (!more) return std::optional<StoredLine>();
  const db::Row row = stmt.row();
  auto id = VX_TRY(row.get<std::int64_t>(0));
  auto meeting = VX_TRY(row.get<std::string>(1));
  auto text = VX_TRY(row.get<std::string>(2));
  auto start = VX_TRY(row.get<std::int64_t>(3));
  auto end = VX_TRY(row.get<std::int64_t>(4));
  return std::optional<StoredLine>(StoredLine{id, std::move(meeting), std::move(text), start, end});
}

void remove_dictionary_echo(store::MeetingDbCell& meetings_db, const settings::Settings& settings, const StripEcho& strip) {
  const auto terms = settings::dictionary_prompt_terms(settings.dictionary);
  auto guard = store::db(meetings_db);
  if (!guard) return;
  auto changed = strip_stored_echo(*guard->get(), terms, strip);
  if (!changed) {
    core::log::warn(kLogTarget, "dictionary echo in stored meetings: {}", changed.error().message());
    return;
  }
  if (*changed > 0) core::log::info(kLogTarget, "dictionary echo taken out of {} stored meetings", *changed);
}

void remove_dictionary_echo(store::MeetingDbCell& meetings_db, const settings::Settings& settings) {
  remove_dictionary_echo(meetings_db, settings, [](std::string_view text, std::span<const std::string> terms) {
    return dictionary::echo::strip_prompt_echo(text, terms);
  });
}

}  // namespace vorbellix::meeting::session
