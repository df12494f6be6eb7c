/*
 * Writes what a finished dictation leaves in the database. insert_dictation makes the row and
 * returns its id, which mark_injected and store_dictation_audio later use to update that same row.
 * The insert and the mark queue the row for sync after their write succeeds; the audio and the
 * term counts are not queued. Database errors come back as HistoryError through fail, and the
 * caller must hold the history lock throughout, as the connection is shared.
 */
#include "history/dictation.hpp"

#include <limits>

#include "core/json.hpp"
#include "core/try.hpp"
#include "db/query.hpp"

namespace vorbellix::history::db {

namespace {

using vorbellix_sync::RecordKind;

constexpr std::string_view kInsertEntry =
    "INSERT INTO entries (\n"
    "                 created_at, mode_id, app_bundle_id, language, raw_text,\n"
    "                 polished_text, stt_provider, stt_model, llm_provider,\n"
    "                 llm_model, latency_ms_json, cost_usd, injected_ok, audio,\n"
    "                 audio_ms, audio_format, sync_id, language_confidence,\n"
    "                 language_low_confidence, applied\n"
    "             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,\n"
    "                       ?14, ?15, ?16, ?17, ?18, ?19, ?20)";

// A new term starts with the given count; a known one has it added. With 5 uses stored and 2
// bound, the row ends at 7 and takes the new last_used.
constexpr std::string_view kCountTerm =
    "INSERT INTO term_uses (term, uses, last_used) VALUES (?1, ?2, ?3)\n"
    "                 ON CONFLICT(term) DO UPDATE SET\n"
    "                     uses = uses + excluded.uses,\n"
    "                     last_used = excluded.last_used";

std::unexpected<HistoryError> fail(sqlite::DbError e) { return std::unexpected(HistoryError::from_db(std::move(e))); }

}  // namespace

std::string applied_json(const Applied& applied) {
  core::json::OrderedJson out = core::json::OrderedJson::object();
  out["dictionary"] = applied.dictionary;
  out["transforms"] = applied.transforms;
  return core::json::compact(out);
}

Result<std::int64_t> insert_dictation(HistoryDb& h, const DictationRow& row, std::string_view created_at,
                                      const std::optional<std::string>& sync_id) {
  std::optional<std::string> applied;
  try {
    applied = applied_json(row.applied);
  } catch (const std::exception&) {
    // A transform id that is not UTF-8 cannot be written as JSON; the column stays NULL.
  }
  // Keeps three states apart: NULL when nothing was determined, otherwise 1 or 0.
  std::optional<std::int64_t> low;
  if (row.language_low_confidence) low = *row.language_low_confidence ? 1 : 0;
  // A fresh statement for every dictation: the row is written once per dictation, and the statement
  // cache would keep this long text alive for nothing.
  auto stmt = h.conn.prepare(kInsertEntry);
  if (!stmt) return fail(stmt.error());
  // Bound by position, so the order must match the column list of kInsertEntry. The literal 0 is
  // injected_ok, and the three nulls are audio, audio_ms and audio_format, filled in by later
  // updates.
  const sqlite::Arg args[] = {created_at,          row.mode_id,   row.app_bundle_id, row.language,
                              row.raw_text,        row.polished_text, row.stt_provider, row.stt_model,
                              row.llm_provider,    row.llm_model, row.latency_ms_json, row.cost_usd,
                              0,                   nullptr,       nullptr,           nullptr,
                              sync_id,             row.language_confidence, low,    applied};
  if (auto ok = stmt->bind_all(args); !ok) return fail(ok.error());
  if (auto ok = stmt->execute(); !ok) return fail(ok.error());
  // Read before the capture, since a later insert on this connection would change the answer.
  const std::int64_t id = h.conn.last_insert_rowid();
  // Runs after the insert because the capture re-reads the row by its sync id; a row not yet
  // written would be queued as a deletion.
  if (sync_id) capture_changed_rows(h, RecordKind::Dictation, {*sync_id});
  return id;
}

Result<void> mark_injected(HistoryDb& h, std::int64_t id) {
  auto stmt = h.conn.prepare("UPDATE entries SET injected_ok = 1 WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all({id}); !ok) return fail(ok.error());
  if (auto ok = stmt->execute(); !ok) return fail(ok.error());
  capture_changed_rows(h, RecordKind::Dictation, sync_ids_where(h, "entries", "id = ?1", id));
  return {};
}

Result<void> store_dictation_audio(HistoryDb& h, std::int64_t id, std::span<const std::uint8_t> bytes,
                                   std::uint32_t audio_ms, std::string_view format) {
  auto done = sqlite::execute(h.conn, "UPDATE entries SET audio = ?1, audio_ms = ?2, audio_format = ?3 WHERE id = ?4",
                              {sqlite::BlobView(bytes), audio_ms, format, id});
  if (!done) return fail(done.error());
  return {};
}

Result<void> count_term_uses(HistoryDb& h, std::span<const dictionary::TermUse> uses, std::string_view now) {
  if (uses.empty()) return {};
  // The transaction sits in a lambda so that an early return on any failure still reaches the
  // rollback below.
  auto run = [&]() -> sqlite::Status {
    if (auto ok = h.conn.exec("BEGIN DEFERRED"); !ok) return ok;
    auto stmt = VX_TRY(h.conn.prepare(kCountTerm));
    for (const auto& use : uses) {
      // Clamped to the largest signed 64-bit value, as a plain cast of a bigger count would turn
      // negative.
      const auto count = static_cast<std::int64_t>(
          std::min<std::uint64_t>(use.count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      stmt.reset();
      stmt.clear_bindings();
      if (auto ok = stmt.bind_all({use.term, count, now}); !ok) return ok;
      if (auto ok = stmt.execute(); !ok) return ok;
    }
    // Ends the last insert before the commit, which SQLite refuses while a write is still in
    // progress.
    stmt.reset();
    return h.conn.exec("COMMIT");
  };
  auto done = run();
  // The failed write's error is the one to report; a rollback that fails too adds nothing to it.
  if (h.conn.in_transaction()) (void)h.conn.exec("ROLLBACK");
  if (!done) return fail(done.error());
  return {};
}

}  // namespace vorbellix::history::db
