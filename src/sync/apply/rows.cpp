// The rows phase: pulled row records written into history.sqlite and meetings.sqlite.
#include <limits>

#include "core/json.hpp"
#include "core/rfc3339.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/sync_records.hpp"
#include "sync/apply/apply.hpp"
#include "sync/bootstrap/bootstrap.hpp"
#include "vorbellix_sync/crypto/seal.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::apply {

namespace {

using core::json::Json;
using vorbellix_sync::RecordKind;
using MeetingError = meeting::store::MeetingStoreError;

// Keeps only the message of the history error; the History kind tells the caller which database
// failed.
SyncStoreError history_error(const history::HistoryError& e) {
  return SyncStoreError::of(SyncStoreError::Kind::History, e.message());
}
SyncStoreError meetings_error(const MeetingError& e) { return SyncStoreError::of(SyncStoreError::Kind::Meetings, e.message()); }

// Together with is_meeting_kind this splits the row kinds by the database that holds them. A kind
// that neither accepts is skipped by apply_rows, so a new row kind must be added to one of the
// two.
bool is_history_kind(RecordKind k) { return k == RecordKind::Dictation || k == RecordKind::Note; }
bool is_meeting_kind(RecordKind k) {
  switch (k) {
    case RecordKind::Meeting:
    case RecordKind::MeetingNotes:
    case RecordKind::MeetingSummary:
    case RecordKind::MeetingTranscript:
    case RecordKind::Todo:
    case RecordKind::Chat:
    case RecordKind::Project: return true;
    default: return false;
  }
}

// Reading the row data's members by the conversion rules: anything missing or of another type
// takes the default.
const Json* member(const Json& d, std::string_view name) {
  // A member that is present with the value null gives a non-null pointer; only an absent one
  // gives nullptr. The upserts of meetings and to-dos rely on this to tell "clear the column" from
  // "not sent".
  auto it = d.find(name);
  return it == d.end() ? nullptr : &*it;
}
std::string text(const Json& d, std::string_view name) {
  // A missing member and an empty string look the same to the caller; text_or_null is for columns
  // where the difference must reach the database as NULL.
  const Json* v = member(d, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
std::optional<std::string> text_or_null(const Json& d, std::string_view name) {
  const Json* v = member(d, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}
std::optional<std::int64_t> int_or_null(const Json& d, std::string_view name) {
  const Json* v = member(d, name);
  if (!v) return std::nullopt;
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. 9223372036854775808 is one above the signed maximum and gives none here, where a plain
  // conversion would turn it negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Negative integers arrive here. A number written with a fraction, such as 3.0, is a float to
  // the parser and falls through to none.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}
std::int64_t integer(const Json& d, std::string_view name) { return int_or_null(d, name).value_or(0); }
std::optional<double> real_or_null(const Json& d, std::string_view name) {
  const Json* v = member(d, name);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}
bool flag(const Json& d, std::string_view name) {
  const Json* v = member(d, name);
  return v && v->is_boolean() && v->get<bool>();
}
// Turns an RFC 3339 text into Unix milliseconds: "1970-01-01T00:00:01Z" gives 1000. Text that does
// not parse gives none, so each caller chooses its own fallback.
std::optional<std::int64_t> epoch_ms(const Json& d, std::string_view name) {
  const Json* v = member(d, name);
  if (!v || !v->is_string()) return std::nullopt;
  auto parsed = core::rfc3339::parse(v->get<std::string>());
  if (!parsed) return std::nullopt;
  return core::rfc3339::unix_ms(parsed->instant);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keyed on sync_id, so applying the same dictation twice leaves one row. On conflict each listed
// column takes the incoming value, NULL included: a member missing from the record clears what was
// stored.
constexpr std::string_view kUpsertEntry =
    "INSERT INTO entries (\n"
    "sync_id, created_at, mode_id, app_bundle_id, language, raw_text,\n"
    "polished_text, stt_provider, stt_model, llm_provider, llm_model,\n"
    "latency_ms_json, cost_usd, injected_ok, edited_text, corrections\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14,\n"
    "?15, ?16)\n"
    "ON CONFLICT(sync_id) DO UPDATE SET\n"
    "created_at = excluded.created_at, mode_id = excluded.mode_id,\n"
    "app_bundle_id = excluded.app_bundle_id, language = excluded.language,\n"
    "raw_text = excluded.raw_text, polished_text = excluded.polished_text,\n"
    "stt_provider = excluded.stt_provider, stt_model = excluded.stt_model,\n"
    "llm_provider = excluded.llm_provider, llm_model = excluded.llm_model,\n"
    "latency_ms_json = excluded.latency_ms_json,\n"
    "cost_usd = excluded.cost_usd, injected_ok = excluded.injected_ok,\n"
    "edited_text = excluded.edited_text, corrections = excluded.corrections";
constexpr std::string_view kUpsertNote =
    "INSERT INTO notes (sync_id, created_at, updated_at, day, body)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(sync_id) DO UPDATE SET\n"
    "created_at = excluded.created_at, updated_at = excluded.updated_at,\n"
    "day = excluded.day, body = excluded.body";
// The notes, the summary and its stale mark are not listed, because they travel as records of
// their own; updating a meeting leaves them as they are. ?12 says whether the record carried
// summary_template at all: with 0 the stored template stays, with 1 the incoming value replaces
// it, even when that is NULL.
constexpr std::string_view kUpsertMeeting =
    "INSERT INTO meetings (id, title, started_at, ended_at, status, detail,\n"
    "platform, attendees, import_source, project_id,\n"
    "summary_template)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "title = excluded.title, started_at = excluded.started_at,\n"
    "ended_at = excluded.ended_at, status = excluded.status,\n"
    "detail = excluded.detail, platform = excluded.platform,\n"
    "attendees = excluded.attendees, import_source = excluded.import_source,\n"
    "project_id = excluded.project_id,\n"
    "summary_template = CASE WHEN ?12 THEN excluded.summary_template\n"
    "ELSE meetings.summary_template END";
// Has no conflict clause: apply_transcript deletes the meeting's segments first, and running this
// without that step would add the lines a second time.
constexpr std::string_view kInsertSegment =
    "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms,\n"
    "text, original_text)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// ?8 is 1 when the record has the reminder_external_id member. A record without it keeps the
// reminder link stored here, while an explicit null removes it.
constexpr std::string_view kUpsertTodo =
    "INSERT INTO todos (meeting_id, title, owner, done, sort, sync_id,\n"
    "reminder_external_id)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(sync_id) DO UPDATE SET\n"
    "meeting_id = excluded.meeting_id, title = excluded.title,\n"
    "owner = excluded.owner, done = excluded.done, sort = excluded.sort,\n"
    "reminder_external_id = CASE WHEN ?8 THEN excluded.reminder_external_id\n"
    "ELSE todos.reminder_external_id END";
// An existing message keeps its meeting_id and project_id; only the role, the content and the time
// follow the incoming record.
constexpr std::string_view kUpsertChat =
    "INSERT INTO chat (meeting_id, project_id, role, content, created_at, sync_id)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(sync_id) DO UPDATE SET\n"
    "role = excluded.role, content = excluded.content,\n"
    "created_at = excluded.created_at";
constexpr std::string_view kUpsertProject =
    "INSERT INTO projects (id, name, description, archived_at, created_at,\n"
    "updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "name = excluded.name, description = excluded.description,\n"
    "archived_at = excluded.archived_at, created_at = excluded.created_at,\n"
    "updated_at = excluded.updated_at";

meeting::store::Result<void> reindex(meeting::store::MeetingDb& db, std::string_view id) {
  return meeting::session::reindex_meeting_fts(db, id);
}

meeting::store::Result<bool> exists(meeting::store::MeetingDb& db, std::string_view table, std::string_view id) {
  return VX_TRY_AS(row_exists(db.conn, table, id), MeetingError::database);
}

// Gives the number of rows the statement touched, which update_meeting uses to find out whether
// the meeting exists.
meeting::store::Result<std::int64_t> run(meeting::store::MeetingDb& db, std::string_view sql, std::span<const db::Arg> args) {
  return VX_TRY_AS(db::execute(db.conn, sql, args), MeetingError::database);
}

// The record of that kind and key among the records built for a row.
std::optional<capture::CapturedRecord> pick(const std::vector<capture::CapturedRecord>& records, RecordKind kind,
                                            std::string_view local_id) {
  // Record keys have the form kind name, colon, local id. One meeting yields records of several
  // kinds that share its id, so both the kind and the key are compared.
  const std::string key = std::string(vorbellix_sync::kind_name(kind)) + ":" + std::string(local_id);
  for (const auto& r : records)
    if (r.envelope.kind == kind && r.envelope.key == key) return r;
  return std::nullopt;
}

std::array<std::uint8_t, 32> sha256_of(std::string_view text) {
  return vorbellix_sync::sha256_digest(vorbellix_sync::as_bytes(text));
}

}  // namespace

db::Result<bool> row_exists(db::Connection& conn, std::string_view table, std::string_view id) {
  // An SQL parameter can stand for a value but not for a table name, so the table is joined into
  // the text while the id stays bound.
  const std::string sql = "SELECT 1 FROM " + std::string(table) + " WHERE id = ?1";
  auto found = VX_TRY(db::query_one(conn, sql, {id}, [](const db::Row&) { return true; }));
  return found.has_value();
}

// Writes a dictation or a note through its upsert; another kind writes nothing and still succeeds.
// The argument arrays are positional, so their order must match ?1, ?2 and so on in the statement.
history::Result<void> apply_history_rows(history::HistoryDb& h, RecordKind kind, const Json& d) {
  if (kind == RecordKind::Dictation) {
    const std::string sync_id = text(d, "id"), created_at = text(d, "created_at"), raw = text(d, "raw_text");
    const auto mode = text_or_null(d, "mode_id"), app = text_or_null(d, "app_bundle_id"),
               language = text_or_null(d, "language"), polished = text_or_null(d, "polished_text"),
               stt_provider = text_or_null(d, "stt_provider"), stt_model = text_or_null(d, "stt_model"),
               llm_provider = text_or_null(d, "llm_provider"), llm_model = text_or_null(d, "llm_model"),
               latency = text_or_null(d, "latency_ms_json"), edited = text_or_null(d, "edited_text"),
               corrections = text_or_null(d, "corrections");
    const db::Arg args[] = {sync_id,  created_at,   mode,      app,       language,        raw,
                            polished, stt_provider, stt_model, llm_provider, llm_model,    latency,
                            real_or_null(d, "cost_usd"), flag(d, "injected_ok") ? 1 : 0, edited, corrections};
    VX_TRY_AS(db::execute(h.conn, kUpsertEntry, args), history::HistoryError::from_db);
  } else if (kind == RecordKind::Note) {
    const std::string sync_id = text(d, "id"), created = text(d, "created_at"), updated = text(d, "updated_at"),
                      day = text(d, "day"), body = text(d, "body");
    const db::Arg args[] = {sync_id, created, updated, day, body};
    VX_TRY_AS(db::execute(h.conn, kUpsertNote, args), history::HistoryError::from_db);
  }
  return {};
}

history::Result<void> delete_history_row(history::HistoryDb& h, RecordKind kind, std::string_view local_id) {
  const std::string_view sql = kind == RecordKind::Dictation ? "DELETE FROM entries WHERE sync_id = ?1"
                                                              : "DELETE FROM notes WHERE sync_id = ?1";
  // The choice above falls to the notes statement for every kind but Dictation, so this check must
  // stand before the execute; without it a foreign kind would delete from notes.
  if (!is_history_kind(kind)) return {};
  VX_TRY_AS(db::execute(h.conn, sql, {local_id}), history::HistoryError::from_db);
  return {};
}

namespace {

using MeetingApplied = meeting::store::Result<bool>;

// A meeting still in progress on the other device is not taken, nor one whose project is missing.
MeetingApplied apply_meeting(meeting::store::MeetingDb& db, const Json& d) {
  // False means "no place for it yet" and is not an error: the caller then leaves the item's
  // applied hash unset. The three statuses refused here describe work that is still running on the
  // device that sent the record.
  const std::string status_in = text(d, "status");
  if (status_in == "recording" || status_in == "transcribing" || status_in == "summarizing") return false;
  // Past the check above only two outcomes remain: "failed" stays, and anything else, a missing or
  // unknown status included, is stored as "ready".
  const std::string status = status_in == "failed" ? "failed" : "ready";
  const auto project = text_or_null(d, "project_id");
  if (project && !VX_TRY(exists(db, "projects", *project))) return false;
  const std::string id = text(d, "id"), title = text(d, "title"), detail = text(d, "detail"),
                    import_source = text(d, "import_source");
  const Json* attendees = member(d, "attendees");
  // The column holds the attendees as compact JSON text; a missing member or one that is not an
  // array becomes an empty list.
  const std::string attendees_text =
      attendees && attendees->is_array() ? core::json::compact(*attendees) : std::string("[]");
  const auto platform = text_or_null(d, "platform"), template_ = text_or_null(d, "summary_template");
  // The last value is ?12 of the upsert. It tests for presence and not for content, so
  // "summary_template": null gives 1 and clears the column.
  const db::Arg args[] = {id,       title,          integer(d, "started_at"), int_or_null(d, "ended_at"),
                          status,   detail,         platform,                 attendees_text,
                          import_source, project,   template_,                member(d, "summary_template") ? 1 : 0};
  VX_TRY(run(db, kUpsertMeeting, args));
  // The search index is rebuilt from the stored row, so this has to follow the upsert.
  VX_TRY(reindex(db, id));
  return true;
}

// An update of one meeting's columns; false when the meeting is not here.
MeetingApplied update_meeting(meeting::store::MeetingDb& db, const std::string& id, std::string_view sql,
                              std::span<const db::Arg> args) {
  // SQLite counts the rows that the WHERE clause matched, even when the new values equal the old
  // ones. Zero therefore means that the meeting is absent, not that nothing changed.
  if (VX_TRY(run(db, sql, args)) == 0) return false;
  VX_TRY(reindex(db, id));
  return true;
}

MeetingApplied apply_meeting_notes(meeting::store::MeetingDb& db, const Json& d) {
  const std::string id = text(d, "meeting_id"), notes = text(d, "notes");
  const db::Arg args[] = {id, notes};
  return update_meeting(db, id, "UPDATE meetings SET notes = ?2 WHERE id = ?1", args);
}

// A record without a summary, or with null, sets the column to NULL, and a missing summary_stale
// counts as not stale.
MeetingApplied apply_meeting_summary(meeting::store::MeetingDb& db, const Json& d) {
  const std::string id = text(d, "meeting_id");
  const auto summary = text_or_null(d, "summary");
  const db::Arg args[] = {id, summary, flag(d, "summary_stale") ? 1 : 0};
  return update_meeting(db, id, "UPDATE meetings SET summary = ?2, summary_stale = ?3 WHERE id = ?1", args);
}

// The meeting's segments replaced by the pulled ones in one transaction.
MeetingApplied apply_transcript(meeting::store::MeetingDb& db, const Json& d) {
  const std::string id = text(d, "meeting_id");
  // Checked before the delete and the inserts, so segments are not written for a meeting that is
  // not here; the item can be tried again once the meeting has arrived.
  if (!VX_TRY(exists(db, "meetings", id))) return false;
  {
    // The delete and the inserts belong together: the commit comes after the last segment, so a
    // failure halfway does not commit a shortened transcript.
    auto tx = VX_TRY_AS(db::Transaction::begin(db.conn, db::Transaction::Mode::Deferred), MeetingError::database);
    const db::Arg del[] = {id};
    VX_TRY(run(db, "DELETE FROM segments WHERE meeting_id = ?1", del));
    const Json* segments = member(d, "segments");
    // Without a segments array the loop is skipped and the delete is still committed, which leaves
    // the meeting with an empty transcript.
    if (segments && segments->is_array()) {
      for (const Json& s : *segments) {
        if (!s.is_object()) continue;
        const std::string source_in = text(s, "source");
        // "system" and "mic" pass unchanged; any other source, a missing one included, is stored
        // as "imported".
        const std::string source = source_in == "system" || source_in == "mic" ? source_in : "imported";
        const std::string speaker = text(s, "speaker"), line = text(s, "text");
        const auto original = text_or_null(s, "original_text");
        const db::Arg args[] = {id, source, speaker, integer(s, "start_ms"), integer(s, "end_ms"), line, original};
        VX_TRY(run(db, kInsertSegment, args));
      }
    }
    VX_TRY_AS(tx.commit(), MeetingError::database);
  }
  // Runs after the commit, outside the transaction, so the index is built from the new segments.
  VX_TRY(reindex(db, id));
  return true;
}

MeetingApplied apply_todo(meeting::store::MeetingDb& db, const Json& d) {
  const std::string meeting_id = text(d, "meeting_id"), title = text(d, "title");
  if (!VX_TRY(exists(db, "meetings", meeting_id))) return false;
  const auto owner = text_or_null(d, "owner"), sync_id = text_or_null(d, "id"),
             reminder = text_or_null(d, "reminder_external_id");
  // The last value is ?8 of the upsert: 1 when the record has the reminder member, even as null.
  const db::Arg args[] = {meeting_id, title, owner, flag(d, "done") ? 1 : 0, integer(d, "sort"),
                          sync_id, reminder, member(d, "reminder_external_id") ? 1 : 0};
  VX_TRY(run(db, kUpsertTodo, args));
  return true;
}

// A chat message needs the meeting, or else the project, it belongs to.
MeetingApplied apply_chat(meeting::store::MeetingDb& db, const Json& d) {
  const auto meeting_id = text_or_null(d, "meeting_id"), project_id = text_or_null(d, "project_id");
  // The meeting decides when both ids are given, and the project is then not looked up. With
  // neither id there is nothing to wait for and the message is written.
  if (meeting_id) {
    if (!VX_TRY(exists(db, "meetings", *meeting_id))) return false;
  } else if (project_id) {
    if (!VX_TRY(exists(db, "projects", *project_id))) return false;
  }
  const std::string role = text(d, "role"), content = text(d, "content");
  const auto sync_id = text_or_null(d, "id");
  // A creation time that is missing or does not parse is replaced by the current time.
  const db::Arg args[] = {meeting_id, project_id, role, content, epoch_ms(d, "created_at").value_or(now_ms()), sync_id};
  VX_TRY(run(db, kUpsertChat, args));
  return true;
}

MeetingApplied apply_project(meeting::store::MeetingDb& db, const Json& d) {
  const std::string id = text(d, "id"), name = text(d, "name"), description = text(d, "description");
  // Falls back to the current time, and updated_at falls back to this value, so a project with
  // neither time gets the same one for both. archived_at is read differently: it travels as an
  // integer, not as RFC 3339 text.
  const std::int64_t created = epoch_ms(d, "created_at").value_or(now_ms());
  const db::Arg args[] = {id, name, description, int_or_null(d, "archived_at"), created,
                          epoch_ms(d, "updated_at").value_or(created)};
  VX_TRY(run(db, kUpsertProject, args));
  return true;
}

}  // namespace

// True means the row was written; false means that it has no place yet or that the kind is not a
// meeting kind. Database failures come back as errors, so the two are not mixed up.
meeting::store::Result<bool> apply_meeting_rows(meeting::store::MeetingDb& db, RecordKind kind, const Json& d) {
  switch (kind) {
    case RecordKind::Meeting: return apply_meeting(db, d);
    case RecordKind::MeetingNotes: return apply_meeting_notes(db, d);
    case RecordKind::MeetingSummary: return apply_meeting_summary(db, d);
    case RecordKind::MeetingTranscript: return apply_transcript(db, d);
    case RecordKind::Todo: return apply_todo(db, d);
    case RecordKind::Chat: return apply_chat(db, d);
    case RecordKind::Project: return apply_project(db, d);
    default: return false;
  }
}

// Deleting a companion kind (notes, summary, transcript) empties that part and keeps the meeting;
// the other kinds lose their row. An id that matches nothing succeeds, so a repeated deletion does
// no harm.
meeting::store::Result<void> apply_tombstone(meeting::store::MeetingDb& db, RecordKind kind, std::string_view local_id) {
  const db::Arg id[] = {local_id};
  bool reindex_after = false;
  switch (kind) {
    case RecordKind::Meeting:
      // The search rows are removed by a statement of their own, and no reindex follows, since
      // there is no meeting left to build one from.
      VX_TRY(run(db, "DELETE FROM meeting_fts WHERE meeting_id = ?1", id));
      VX_TRY(run(db, "DELETE FROM meetings WHERE id = ?1", id));
      break;
    case RecordKind::MeetingNotes:
      VX_TRY(run(db, "UPDATE meetings SET notes = '' WHERE id = ?1", id));
      reindex_after = true;
      break;
    case RecordKind::MeetingSummary:
      VX_TRY(run(db, "UPDATE meetings SET summary = NULL, summary_stale = 0 WHERE id = ?1", id));
      reindex_after = true;
      break;
    case RecordKind::MeetingTranscript:
      VX_TRY(run(db, "DELETE FROM segments WHERE meeting_id = ?1", id));
      reindex_after = true;
      break;
    case RecordKind::Todo: VX_TRY(run(db, "DELETE FROM todos WHERE sync_id = ?1", id)); break;
    case RecordKind::Chat: VX_TRY(run(db, "DELETE FROM chat WHERE sync_id = ?1", id)); break;
    case RecordKind::Project: VX_TRY(run(db, "DELETE FROM projects WHERE id = ?1", id)); break;
    default: break;
  }
  // A companion's deletion can come when its meeting is already gone. The update then matched
  // nothing, and the reindex is skipped.
  if (reindex_after && VX_TRY(exists(db, "meetings", local_id))) VX_TRY(reindex(db, local_id));
  return {};
}

// Reads back the row as capture would render it, so that the caller can hash what is really stored
// and not what was received. Empty when the row is not here.
meeting::store::Result<std::optional<capture::CapturedRecord>> local_meeting_record(meeting::store::MeetingDb& db,
                                                                                     RecordKind kind,
                                                                                     std::string_view local_id) {
  using Out = std::optional<capture::CapturedRecord>;
  auto of_meeting = [&](std::string_view meeting_id) -> meeting::store::Result<Out> {
    auto m = meeting::store::read_meeting(db, meeting_id);
    if (!m) {
      // A missing meeting is an ordinary answer here; any other failure is passed on.
      if (m.error().kind == MeetingError::Kind::MeetingNotFound) return Out();
      return std::unexpected(m.error());
    }
    return pick(VX_TRY(meeting::store::meeting_sync_records(db, *m)), kind, local_id);
  };
  switch (kind) {
    case RecordKind::Meeting:
    case RecordKind::MeetingNotes:
    case RecordKind::MeetingSummary:
    case RecordKind::MeetingTranscript: return of_meeting(local_id);
    case RecordKind::Todo: {
      // To-dos are rendered with their meeting, so the owner is looked up first. The result is
      // doubly optional: the outer level is empty when no such to-do exists, the inner one when
      // its meeting_id is NULL.
      auto owner = VX_TRY_AS(db::query_one(db.conn, "SELECT meeting_id FROM todos WHERE sync_id = ?1", {local_id},
                                           [](const db::Row& r) { return r.get<std::optional<std::string>>(0); }),
                             MeetingError::database);
      if (!owner || !*owner) return Out();
      return of_meeting(**owner);
    }
    case RecordKind::Chat:
      return pick(VX_TRY(meeting::store::chat_sync_records(db, meeting::store::ChatFilter::SyncId, local_id)), kind,
                  local_id);
    case RecordKind::Project: {
      auto change = VX_TRY(bootstrap::project_change(db, local_id));
      return pick(change.records, kind, local_id);
    }
    default: return Out();
  }
}

core::json::De<bool> has_local_extras(RecordKind kind, std::string_view local_data, std::string_view incoming_data) {
  switch (kind) {
    case RecordKind::Meeting:
    case RecordKind::MeetingNotes:
    case RecordKind::MeetingSummary:
    case RecordKind::MeetingTranscript:
    case RecordKind::Todo: break;
    default: return false;
  }
  // Compares member names, not values. Local {"title":"a","detail":"b"} against incoming
  // {"title":"c"} is true because of detail; with "detail":null on the local side it is false. An
  // incoming null counts as present.
  auto local = VX_TRY(core::json::parse(local_data));
  auto incoming = VX_TRY(core::json::parse(incoming_data));
  if (!local.is_object() || !incoming.is_object()) return std::unexpected(core::json::DeError{"not a JSON object"});
  for (auto it = local.begin(); it != local.end(); ++it)
    if (!it.value().is_null() && !incoming.contains(it.key())) return true;
  return false;
}

namespace {

SyncStoreError json_error(const core::json::DeError& e) { return SyncStoreError::of(SyncStoreError::Kind::Json, e.text); }

Status apply_deletion(const ApplyItem& item, const std::string& local_id, ApplyContext& ctx) {
  if (is_history_kind(item.kind)) {
    history::HistoryDb* h = ctx.history_db();
    if (!h) return {};
    VX_TRY_AS(delete_history_row(*h, item.kind, local_id), history_error);
    return {};
  }
  meeting::store::MeetingDb* m = ctx.meetings_db();
  if (!m) return {};
  VX_TRY_AS(apply_tombstone(*m, item.kind, local_id), meetings_error);
  // Comes after the rows are deleted: if the database refuses, the function has already returned
  // and the meeting's files stay.
  if (item.kind == RecordKind::Meeting) ctx.remove_meeting_dir(local_id);
  return {};
}

// The row's data as this version writes it.
core::Result<Json, SyncStoreError> row_data(const ApplyItem& item, SyncStore& store) {
  auto parsed = VX_TRY_AS(vorbellix_sync::parse_json_object(item.envelope->data), SyncStoreError::from_core);
  // Members outside this version's set for the kind are dropped before anything reaches the
  // database. They are not lost, since plain_hash_of takes them from the item's full plaintext.
  auto restricted = VX_TRY_AS(vorbellix_sync::filter_row_data(item.kind, parsed), SyncStoreError::from_core);
  auto data = VX_TRY_AS(core::json::parse(vorbellix_sync::canonical_json(restricted)), json_error);
  if (item.kind != RecordKind::Meeting) return data;
  auto project = text_or_null(data, "project_id");
  if (!project) return data;
  auto project_record = vorbellix_sync::normalize_id(*project);
  if (!project_record) return data;
  // The store's connection lock is held only for this lookup and is released on return, before the
  // caller takes the meetings lock for this item. That keeps to the lock order, in which the store
  // comes last.
  auto conn = store.connection().lock();
  if (!conn) return std::unexpected(SyncStoreError::unavailable());
  const auto stored = VX_TRY(load_record(**conn, *project_record));
  // A meeting never points to a project that sync has deleted.
  if (stored && stored->deleted) data["project_id"] = nullptr;
  return data;
}

Status apply_history_item(ApplyItem& item, const std::string& local_id, const Json& data, ApplyContext& ctx) {
  history::HistoryDb* h = ctx.history_db();
  if (!h) return {};
  VX_TRY_AS(apply_history_rows(*h, item.kind, data), history_error);
  // The row is read back after the write because the hash must cover the local rendering, in which
  // defaults and conversions have already taken effect.
  auto row = VX_TRY_AS(history::db::read_row_for_sync(*h, item.kind, local_id), history_error);
  if (!row) return {};
  item.applied = VX_TRY(plain_hash_of(capture::CapturedRecord{row->created_ms, row->record}, *item.plaintext));
  return {};
}

Status apply_meeting_item(ApplyItem& item, const std::string& local_id, const Json& data, SyncStore& store,
                          ApplyContext& ctx) {
  meeting::store::MeetingDb* m = ctx.meetings_db();
  if (!m) return {};
  // False leaves item.applied empty, which marks the item as not applied without failing the
  // batch.
  if (!VX_TRY_AS(apply_meeting_rows(*m, item.kind, data), meetings_error)) return {};
  auto local = VX_TRY_AS(local_meeting_record(*m, item.kind, local_id), meetings_error);
  if (!local) return {};
  // Asked after the upsert, so what counts is what survived it, for example a reminder link that
  // the incoming to-do did not mention.
  const bool extras = VX_TRY_AS(has_local_extras(item.kind, local->envelope.data, item.envelope->data), json_error);
  if (!extras) {
    item.applied = VX_TRY(plain_hash_of(*local, *item.plaintext));
    return {};
  }
  // To-dos and the companion records name their meeting in meeting_id. A meeting record has no
  // such member, and its own id is used.
  const std::string meeting_id = text_or_null(data, "meeting_id").value_or(local_id);
  auto change = VX_TRY_AS(meeting::store::changed_meeting_records(*m, meeting_id), meetings_error);
  if (change) {
    // The local row holds more than the other device sent: it goes back out as a newer version.
    capture::queue_change(store.changes(), std::move(*change));
    // This is the hash of the text as received, not of the local row. The two differ by the extra
    // members, so the queued change still counts as a local change and can go out.
    item.applied = sha256_of(*item.plaintext);
  } else {
    // Nothing was queued, so the local rendering is recorded as applied, just as in the case
    // without extras.
    item.applied = VX_TRY(plain_hash_of(*local, *item.plaintext));
  }
  return {};
}

}  // namespace

// Works through the items in the order given and writes each hash into the caller's vector. An
// item that finds no place is passed over, but a store or database error ends the loop, leaving
// the later items untouched and the earlier writes in place.
Status apply_rows(std::vector<ApplyItem>& items, SyncStore& store, ApplyContext& ctx) {
  for (ApplyItem& item : items) {
    // Settings kinds share the same vector and are left to apply_settings.
    if (!is_history_kind(item.kind) && !is_meeting_kind(item.kind)) continue;
    const auto local_id = item_id(item);
    if (!local_id) continue;
    // Must come before row_data, which reads the envelope, and a deletion has none.
    if (item.deletion()) {
      VX_TRY(apply_deletion(item, *local_id, ctx));
      continue;
    }
    const Json data = VX_TRY(row_data(item, store));
    if (is_history_kind(item.kind))
      VX_TRY(apply_history_item(item, *local_id, data, ctx));
    else
      VX_TRY(apply_meeting_item(item, *local_id, data, store, ctx));
  }
  return {};
}

}  // namespace vorbellix::sync::apply
