/*
 * Replaces part of a meeting's stored transcript with refined lines inside one database
 * transaction. rewrite_segments opens the transaction, write_changes deletes, relabels, inserts
 * and edits rows within it, and the commit makes all of that visible at once. The full-text row is
 * rebuilt and the change queued after the commit, so both work from the finished rows. A failed
 * reindex therefore cannot undo the rewrite: it travels in the result's reindex_error, while a
 * failure up to the commit is returned as a database error.
 */
#include <algorithm>

#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "meeting/refine/refine_lines.hpp"
#include "meeting/session/active_ui.hpp"

namespace vorbellix::meeting::refine {

namespace {

// Lines before the start time, mark lines and lines that already have an original_text are not
// selected, so the sweep in write_changes leaves them alone.
constexpr std::string_view kLiveOtherSideLines =
    "SELECT id FROM segments WHERE meeting_id = ?1 AND source = 'system'\n"
    "                 AND start_ms >= ?2 AND speaker != ?3 AND original_text IS NULL";
constexpr std::string_view kDeleteLine = "DELETE FROM segments WHERE id = ?1";
constexpr std::string_view kRelabelLine = "UPDATE segments SET speaker = ?3 WHERE id = ?1 AND meeting_id = ?2";
constexpr std::string_view kInsertLine =
    "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text, language)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The conditions are checked again at write time: an edit worked out for a mic row that has since
// gained an original_text matches no row.
constexpr std::string_view kDeleteMicLine =
    "DELETE FROM segments WHERE id = ?1 AND meeting_id = ?2 AND source = 'mic'\n"
    "                     AND original_text IS NULL AND speaker != ?3";
constexpr std::string_view kChangeMicLine =
    "UPDATE segments SET text = ?3, start_ms = ?4, end_ms = ?5\n"
    "                     WHERE id = ?1 AND meeting_id = ?2 AND source = 'mic'\n"
    "                     AND original_text IS NULL";

// Everything up to the commit; the transaction rolls back whatever was done when a step fails.
db::Status write_changes(db::Connection& conn, std::string_view meeting_id, std::int64_t from, const RefineChanges& changes) {
  // The ids are collected first, so no row is deleted while the query is still stepping, and lines
  // inserted further down cannot land in this list.
  std::vector<std::int64_t> live;
  VX_TRY(db::query_all(conn, kLiveOtherSideLines, {meeting_id, from, kMarkSpeaker}, [&](const db::Row& row) -> db::Status {
    live.push_back(VX_TRY(row.get<std::int64_t>(0)));
    return {};
  }));
  for (const std::int64_t id : live) {
    // With live ids 4, 5 and 6 and a kept pair for 5 only, rows 4 and 6 are deleted and 5 stays to
    // get its speaker below.
    const bool kept = std::any_of(changes.kept_line_speakers.begin(), changes.kept_line_speakers.end(),
                                  [&](const auto& k) { return k.first == id; });
    if (!kept) VX_TRY(db::execute(conn, kDeleteLine, {id}));
  }
  for (const auto& [id, speaker] : changes.kept_line_speakers) VX_TRY(db::execute(conn, kRelabelLine, {id, meeting_id, speaker}));
  for (const auto& line : changes.inserts) {
    VX_TRY(db::execute(conn, kInsertLine,
                       {meeting_id, store::segment_source_text(line.source), line.speaker, line.start_ms, line.end_ms, line.text,
                        line.language}));
  }
  for (const auto& edit : changes.mic_edits) {
    // An edit without a change asks for the mic row to be removed.
    if (!edit.change) {
      VX_TRY(db::execute(conn, kDeleteMicLine, {edit.id, meeting_id, kMarkSpeaker}));
    } else {
      VX_TRY(db::execute(conn, kChangeMicLine,
                         {edit.id, meeting_id, edit.change->text, edit.change->start_ms, edit.change->end_ms}));
    }
  }
  return {};
}

}  // namespace

store::Result<Rewritten> rewrite_segments(store::MeetingDb& db, std::string_view meeting_id, std::int64_t from,
                                          const RefineChanges& changes) {
  auto tx = VX_TRY_AS(db::Transaction::begin(db.conn, db::Transaction::Mode::Deferred), store::MeetingStoreError::database);
  VX_TRY_AS(write_changes(db.conn, meeting_id, from, changes), store::MeetingStoreError::database);
  VX_TRY_AS(tx.commit(), store::MeetingStoreError::database);
  Rewritten out;
  if (auto indexed = session::reindex_meeting_fts(db, meeting_id); !indexed) out.reindex_error = indexed.error();
  // The rows are replaced whatever the search row says: sync must hear of them.
  store::queue_meeting_change(db, meeting_id);
  return out;
}

std::expected<void, std::string> store_result_to_text(const store::Result<void>& result) {
  if (result) return {};
  return std::unexpected(result.error().message());
}

}  // namespace vorbellix::meeting::refine
