/*
 * Captures the local state in one pass, from settings, history rows, meetings, projects and chat,
 * and writes it to the sync store. bootstrap_capture takes the locks, records the settings, and
 * has the collectors turn each open source into changes, each a key with its records.
 * write_bootstrap_batch then stores those changes in one transaction and gives an empty record
 * list to each stored parent of a walked kind that did not turn up. That sweep relies on two
 * things passed along with the changes: the list of kinds really walked, and the set of keys seen.
 * A source that was not read must stay out of the kinds, or its stored records would be taken for
 * vanished ones.
 */
#include "sync/bootstrap/bootstrap.hpp"

#include "core/json.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/sync_records.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix::sync::bootstrap {

namespace {

using capture::CapturedChange;
using capture::CapturedRecord;
using core::json::Json;
using vorbellix_sync::RecordKind;

constexpr std::string_view kEntriesSql =
    "SELECT sync_id, created_at, mode_id, app_bundle_id, language, raw_text, polished_text, stt_provider, stt_model, "
    "llm_provider, llm_model, latency_ms_json, cost_usd, injected_ok, edited_text, corrections FROM entries "
    "WHERE sync_id IS NOT NULL";
// A note with a blank body is not collected, so if it was stored earlier the sweep treats it as
// gone. SQLite's trim removes only spaces: a body of two spaces is left out, one holding a newline
// is kept.
constexpr std::string_view kNotesSql =
    "SELECT sync_id, created_at, updated_at, day, body FROM notes WHERE sync_id IS NOT NULL AND trim(body) != ''";
// chat_hub_change reads these columns by position, 0 to 5, so the order here and there must change
// together. Messages tied to a meeting or a project are left out.
constexpr std::string_view kHubChatSql =
    "SELECT sync_id, meeting_id, project_id, role, content, created_at FROM chat "
    "WHERE sync_id IS NOT NULL AND (meeting_id IS NULL AND project_id IS NULL) ORDER BY id";
// DISTINCT because one parent can own several records and should be swept once. Rows marked
// deleted, opaque or pending do not put their parent on the list.
constexpr std::string_view kStoredParentsSql =
    "SELECT DISTINCT parent FROM sync_records WHERE kind = ?1 AND parent IS NOT NULL "
    "AND deleted = 0 AND opaque = 0 AND pending = 0";

SyncStoreError history_error(std::string text) { return SyncStoreError::of(SyncStoreError::Kind::History, std::move(text)); }
SyncStoreError meetings_error(const meeting::store::MeetingStoreError& e) {
  return SyncStoreError::of(SyncStoreError::Kind::Meetings, e.message());
}

Json nullable_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Each row of one history table as its own change, keyed by its record's key.
Status collect_history(history::HistoryDb& h, RecordKind kind, std::string_view sql,
                       history::Result<Json> (*body_of)(const db::Row&), std::vector<CapturedChange>& out) {
  // The row callback can only return a database status, so the real error is kept here and the
  // "stopped" error serves just to end the walk. That is why failed is checked before walked
  // below.
  std::optional<SyncStoreError> failed;
  auto walked = db::query_all(h.conn, sql, {}, [&](const db::Row& row) -> db::Status {
    auto body = body_of(row);
    if (!body) {
      failed = history_error(body.error().message());
      return std::unexpected(db::DbError::wrapper(db::DbErrorKind::Sqlite, "stopped"));
    }
    auto record = vorbellix_sync::row_record(kind, core::json::compact(*body));
    if (!record) {
      failed = history_error(record.error().message());
      return std::unexpected(db::DbError::wrapper(db::DbErrorKind::Sqlite, "stopped"));
    }
    // Copied first, because the record is moved away in the next statement.
    const std::string key = record->key;
    out.push_back(CapturedChange{key, {CapturedRecord{history::db::sync_created_ms(*body), std::move(*record)}}});
    return {};
  });
  if (failed) return std::unexpected(*failed);
  if (!walked) return std::unexpected(history_error(history::HistoryError::from_db(walked.error()).message()));
  return {};
}

meeting::store::Result<std::vector<std::string>> all_ids(meeting::store::MeetingDb& db, std::string_view sql) {
  std::vector<std::string> ids;
  VX_TRY_AS(db::query_all(db.conn, sql, {}, [&](const db::Row& row) -> db::Status {
              ids.push_back(VX_TRY(row.get<std::string>(0)));
              return {};
            }),
            meeting::store::MeetingStoreError::database);
  return ids;
}

// The meeting side in collection order: meetings, projects, the chat hub. A meeting the store
// yields nothing for (still being recorded, transcribed or summarised) keeps its stored records.
meeting::store::Result<void> collect_meetings(meeting::store::MeetingDb& db, std::vector<CapturedChange>& out,
                                              std::unordered_set<std::string>& seen) {
  // Both id lists are read in full before any record is built, so the per-id queries do not run
  // inside an open walk over the same connection.
  const auto meetings = VX_TRY(all_ids(db, "SELECT id FROM meetings"));
  const auto projects = VX_TRY(all_ids(db, "SELECT id FROM projects"));
  for (const std::string& id : meetings) {
    auto change = VX_TRY(meeting::store::changed_meeting_records(db, id));
    if (change) {
      out.push_back(std::move(*change));
    } else {
      // The text must equal the key under which the meeting's records are stored, such as
      // "meeting:7" for id 7, or the sweep would not recognise it.
      seen.insert("meeting:" + id);
    }
  }
  for (const std::string& id : projects) out.push_back(VX_TRY(project_change(db, id)));
  out.push_back(VX_TRY(chat_hub_change(db)));
  return {};
}

}  // namespace

// Builds the project record followed by the project's own chat messages, all under one key, so
// they are stored and replaced together.
meeting::store::Result<CapturedChange> project_change(meeting::store::MeetingDb& db, std::string_view project_id) {
  CapturedChange change{"project:" + std::string(project_id), {}};
  auto project = meeting::store::read_project(db, project_id);
  if (!project) {
    // A project that no longer exists is not an error: the change comes back with its key and no
    // records, which stands for "nothing left under this key".
    if (project.error().kind == meeting::store::MeetingStoreError::Kind::ProjectNotFound) return change;
    return std::unexpected(project.error());
  }
  Json data = Json::object();
  data["id"] = project->id;
  data["name"] = project->name;
  data["description"] = project->description;
  data["archived_at"] = project->archived_at ? Json(*project->archived_at) : Json(nullptr);
  data["created_at"] = meeting::store::chat_time_text(project->created_at);
  data["updated_at"] = meeting::store::chat_time_text(project->updated_at);
  change.records.push_back(VX_TRY(meeting::store::sync_change(RecordKind::Project, data, std::nullopt)));
  meeting::store::append_records(
      change.records, VX_TRY(meeting::store::chat_sync_records(db, meeting::store::ChatFilter::ProjectOwn, project_id)));
  return change;
}

// Puts the hub messages into a single change under one fixed key, in id order. With no messages
// the change is still returned, with an empty list.
meeting::store::Result<CapturedChange> chat_hub_change(meeting::store::MeetingDb& db) {
  struct HubMessage {
    Json data;
    // Kept beside the data because sync_change wants the number, while the data holds only its
    // text form.
    std::int64_t created_at;
  };
  std::vector<HubMessage> messages;
  VX_TRY_AS(db::query_all(db.conn, kHubChatSql, {},
                          [&](const db::Row& row) -> db::Status {
                            Json o = Json::object();
                            o["id"] = VX_TRY(row.get<std::string>(0));
                            o["meeting_id"] = nullable_text(VX_TRY(row.get<std::optional<std::string>>(1)));
                            o["project_id"] = nullable_text(VX_TRY(row.get<std::optional<std::string>>(2)));
                            o["role"] = VX_TRY(row.get<std::string>(3));
                            o["content"] = VX_TRY(row.get<std::string>(4));
                            const std::int64_t at = VX_TRY(row.get<std::int64_t>(5));
                            o["created_at"] = meeting::store::chat_time_text(at);
                            messages.push_back({std::move(o), at});
                            return {};
                          }),
            meeting::store::MeetingStoreError::database);
  CapturedChange change{std::string(kChatHubKey), {}};
  for (const HubMessage& m : messages)
    change.records.push_back(VX_TRY(meeting::store::sync_change(RecordKind::Chat, m.data, m.created_at)));
  return change;
}

// Returns the sum of what the store_records calls report. An early return on error skips the
// commit, so the changes and the sweep are committed together or not at all.
Result<std::size_t> write_bootstrap_batch(db::Connection& conn, const std::vector<CapturedChange>& changes,
                                          SyncStore& store, const std::vector<std::string>& kinds,
                                          const std::unordered_set<std::string>& seen) {
  auto tx = VX_TRY_AS(db::Transaction::begin(conn, db::Transaction::Mode::Deferred), SyncStoreError::from_db);
  std::size_t count = 0;
  for (const CapturedChange& change : changes) count += VX_TRY(capture::store_records(conn, store, change.key, change.records));
  for (const std::string& kind : kinds) {
    // Gathered in full first, so that no store_records call runs while this query is still
    // stepping through its rows.
    std::vector<std::string> parents;
    VX_TRY_AS(db::query_all(conn, kStoredParentsSql, {kind}, [&](const db::Row& row) -> db::Status {
                parents.push_back(VX_TRY(row.get<std::string>(0)));
                return {};
              }),
              SyncStoreError::from_db);
    for (const std::string& parent : parents) {
      // The settings parent is written by record_settings outside this batch and is not in seen,
      // so without this test it could be swept. For the rest, with stored parents A and B and only
      // A seen, B alone gets the empty list.
      if (parent == capture::kSettingsParent || seen.contains(parent)) continue;
      count += VX_TRY(capture::store_records(conn, store, parent, {}));
    }
  }
  VX_TRY_AS(tx.commit(), SyncStoreError::from_db);
  return count;
}

Result<std::size_t> bootstrap_capture(const Sources& sources, SyncStore& store) {
  // Held to the end of the pass. The locks are taken in the order capture, history, store
  // connection, and the settings snapshot is read under the first.
  std::lock_guard<std::mutex> capture_guard(sources.capture_lock);
  const settings::Settings snapshot = sources.settings_snapshot();
  auto history = sources.history.lock();
  // Failing to get the lock ends the pass, whereas a lock that holds no open database only leaves
  // the history side out further down.
  if (!history) return std::unexpected(SyncStoreError::unavailable());
  // A meetings database that cannot be opened only leaves the meeting side out of the pass.
  auto meetings = meeting::store::db(sources.meetings);

  std::size_t count = VX_TRY(capture::write_queue(store));
  count += VX_TRY(capture::record_settings(store, snapshot));

  std::vector<CapturedChange> changes;
  std::vector<std::string> kinds;
  std::unordered_set<std::string> seen;
  if (history->get()) {
    history::HistoryDb& h = *history->get();
    VX_TRY(collect_history(h, RecordKind::Dictation, kEntriesSql, history::db::entry_sync_body, changes));
    VX_TRY(collect_history(h, RecordKind::Note, kNotesSql, history::db::note_sync_body, changes));
    // Added only after both tables were walked without error; with no history database the sweep
    // leaves these kinds untouched.
    for (auto k : kHistoryKinds) kinds.emplace_back(k);
  }
  if (meetings && (*meetings)->has_value()) {
    VX_TRY_AS(collect_meetings(***meetings, changes, seen), meetings_error);
    for (auto k : kMeetingKinds) kinds.emplace_back(k);
  }
  // Has to come after both collectors and before the batch is written. It adds to the unfinished
  // meetings that collect_meetings already put there.
  for (const CapturedChange& change : changes) seen.insert(change.key);

  auto conn = store.connection().lock();
  if (!conn) return std::unexpected(SyncStoreError::unavailable());
  count += VX_TRY(write_bootstrap_batch(**conn, changes, store, kinds, seen));
  return count;
}

}  // namespace vorbellix::sync::bootstrap
