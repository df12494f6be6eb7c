/*
 * Builds the JSON records of a meeting's sync group from its database rows and hands the group to
 * the capture queue. meeting_sync_records gathers the parts, each wrapped by sync_change, and
 * changed_meeting_records decides whether the group is full, empty or held back.
 * queue_meeting_change does this for a writer once its change is in the database, because the
 * meeting is read back by id and not passed in. A failed read or envelope gives up the whole
 * group, so no partial group is queued.
 */
#include "meeting/store/sync_records.hpp"

#include <date/date.h>

#include <chrono>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/store/queries.hpp"

namespace vorbellix::meeting::store {

namespace {

using core::json::Json;
using vorbellix_sync::RecordKind;

// An absent value is written as an explicit null, so the key is present in the object either way.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json meeting_record_data(const Meeting& m) {
  Json o = Json::object();
  o["id"] = m.id;
  o["title"] = m.title;
  o["started_at"] = m.started_at;
  o["ended_at"] = m.ended_at ? Json(*m.ended_at) : Json(nullptr);
  o["status"] = status_text(m.status);
  o["detail"] = nullable(m.detail);
  o["platform"] = nullable(m.platform);
  o["attendees"] = m.attendees;
  o["import_source"] = nullable(m.import_source);
  o["project_id"] = nullable(m.project_id);
  o["summary_template"] = nullable(m.summary_template);
  return o;
}

// A line has no id here: it travels as one element of the meeting's single transcript record, and
// its place in the array gives the order.
Json transcript_line_data(const Segment& s) {
  return Json{{"source", segment_source_text(s.source)}, {"speaker", s.speaker}, {"start_ms", s.start_ms},
              {"end_ms", s.end_ms}, {"text", s.text}, {"original_text", nullable(s.original_text)}};
}

// The three chat queries must select the same columns in the same order, because chat_sync_records
// reads them by position.
constexpr std::string_view kChatOfMeeting =
    "SELECT sync_id, meeting_id, project_id, role, content, created_at FROM chat "
    "WHERE sync_id IS NOT NULL AND (meeting_id = ?1) ORDER BY id";
constexpr std::string_view kChatOfProject =
    "SELECT sync_id, meeting_id, project_id, role, content, created_at FROM chat "
    "WHERE sync_id IS NOT NULL AND (meeting_id IS NULL AND project_id = ?1) ORDER BY id";
constexpr std::string_view kChatOfSyncId =
    "SELECT sync_id, meeting_id, project_id, role, content, created_at FROM chat "
    "WHERE sync_id IS NOT NULL AND (sync_id = ?1) ORDER BY id";

// The statuses during which changed_meeting_records holds a meeting back.
bool is_in_progress(MeetingStatus s) {
  return s == MeetingStatus::Recording || s == MeetingStatus::Transcribing || s == MeetingStatus::Summarizing;
}

}  // namespace

// A failure to build the envelope becomes a SyncId error that carries the envelope's own message.
Result<sync::capture::CapturedRecord> sync_change(RecordKind kind, const Json& data, std::optional<std::int64_t> time) {
  auto envelope = vorbellix_sync::row_record(kind, core::json::compact(data));
  if (!envelope) return std::unexpected(MeetingStoreError{MeetingStoreError::Kind::SyncId, envelope.error().message()});
  return sync::capture::CapturedRecord{time, std::move(*envelope)};
}

std::string chat_time_text(std::int64_t unix_ms) {
  using namespace std::chrono;
  // Years 0000 to 9999 as RFC 3339 writes them.
  constexpr std::int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00.000Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  if (unix_ms < kFirst || unix_ms > kLast) unix_ms = 0;
  // The millisecond precision of the time point makes %T print three decimals: 1500 gives
  // "1970-01-01T00:00:01.500Z".
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  return date::format("%FT%TZ", t);
}

db::Result<Json> todo_record_data(const db::Row& row) {
  Json o = Json::object();
  o["id"] = VX_TRY(row.get<std::string>(0));
  o["meeting_id"] = VX_TRY(row.get<std::string>(1));
  o["title"] = VX_TRY(row.get<std::string>(2));
  o["owner"] = nullable(VX_TRY(row.get<std::optional<std::string>>(3)));
  o["done"] = VX_TRY(row.get<bool>(4));
  o["sort"] = VX_TRY(row.get<std::int64_t>(5));
  o["reminder_external_id"] = nullable(VX_TRY(row.get<std::optional<std::string>>(6)));
  return o;
}

Result<std::vector<Json>> todo_sync_records(MeetingDb& db, std::string_view meeting_id) {
  std::vector<Json> out;
  // Items with equal sort values are ordered by row id, which keeps the result the same from one
  // call to the next.
  VX_TRY_AS(db::query_all(db.conn,
                          "SELECT sync_id, meeting_id, title, owner, done, sort, reminder_external_id FROM todos "
                          "WHERE meeting_id = ?1 AND sync_id IS NOT NULL ORDER BY sort, id",
                          {meeting_id},
                          [&](const db::Row& row) -> db::Status {
                            out.push_back(VX_TRY(todo_record_data(row)));
                            return {};
                          }),
            MeetingStoreError::database);
  return out;
}

Result<Records> chat_sync_records(MeetingDb& db, ChatFilter filter, std::string_view parameter) {
  // Holds a row until the query is over: the callback reports database errors, while sync_change
  // fails with a store error. The number is kept beside the object because the object has the time
  // only as text.
  struct Message {
    Json data;
    std::int64_t created_at;
  };
  std::vector<Message> messages;
  // Every value other than Meeting and ProjectOwn ends in the sync id query, so a new ChatFilter
  // value needs a branch of its own here.
  const std::string_view sql = filter == ChatFilter::Meeting      ? kChatOfMeeting
                               : filter == ChatFilter::ProjectOwn ? kChatOfProject
                                                                  : kChatOfSyncId;
  VX_TRY_AS(db::query_all(db.conn, sql, {parameter},
                          [&](const db::Row& row) -> db::Status {
                            Json o = Json::object();
                            o["id"] = VX_TRY(row.get<std::string>(0));
                            o["meeting_id"] = nullable(VX_TRY(row.get<std::optional<std::string>>(1)));
                            o["project_id"] = nullable(VX_TRY(row.get<std::optional<std::string>>(2)));
                            o["role"] = VX_TRY(row.get<std::string>(3));
                            o["content"] = VX_TRY(row.get<std::string>(4));
                            const std::int64_t at = VX_TRY(row.get<std::int64_t>(5));
                            o["created_at"] = chat_time_text(at);
                            messages.push_back({std::move(o), at});
                            return {};
                          }),
            MeetingStoreError::database);
  Records out;
  for (const Message& m : messages) out.push_back(VX_TRY(sync_change(RecordKind::Chat, m.data, m.created_at)));
  return out;
}

void append_records(Records& to, Records from) {
  for (auto& r : from) to.push_back(std::move(r));
}

// The order of the pushes is the order of the group. Empty notes, a missing summary and an empty
// transcript give no record, but the meeting's own record is always there. A successful result is
// therefore never empty and cannot be taken for the group of a meeting that is gone.
Result<Records> meeting_sync_records(MeetingDb& db, const Meeting& m) {
  Records out;
  out.push_back(VX_TRY(sync_change(RecordKind::Meeting, meeting_record_data(m), std::nullopt)));
  if (!m.notes.empty())
    out.push_back(VX_TRY(sync_change(RecordKind::MeetingNotes, Json{{"meeting_id", m.id}, {"notes", m.notes}},
                                     std::nullopt)));
  // Only a missing summary is left out; one that is present but empty still gives a record, unlike
  // empty notes.
  if (m.summary)
    out.push_back(VX_TRY(sync_change(
        RecordKind::MeetingSummary,
        Json{{"meeting_id", m.id}, {"summary", *m.summary}, {"summary_stale", m.summary_stale}}, std::nullopt)));
  const auto lines = VX_TRY(read_segments(db, m.id));
  if (!lines.empty()) {
    Json segments = Json::array();
    for (const Segment& s : lines) segments.push_back(transcript_line_data(s));
    out.push_back(VX_TRY(sync_change(RecordKind::MeetingTranscript,
                                     Json{{"meeting_id", m.id}, {"segments", std::move(segments)}}, std::nullopt)));
  }
  for (const Json& todo : VX_TRY(todo_sync_records(db, m.id)))
    out.push_back(VX_TRY(sync_change(RecordKind::Todo, todo, std::nullopt)));
  append_records(out, VX_TRY(chat_sync_records(db, ChatFilter::Meeting, m.id)));
  return out;
}

// Has three outcomes besides a full group: an empty group when the meeting is not found, no change
// at all while it is in progress, and an error when a read or an envelope fails. Callers must keep
// "no change" apart from the empty group, which stands for a deletion.
Result<std::optional<sync::capture::CapturedChange>> changed_meeting_records(MeetingDb& db, std::string_view id) {
  using Change = std::optional<sync::capture::CapturedChange>;
  const std::string key = "meeting:" + std::string(id);
  auto meeting = read_meeting(db, id);
  if (!meeting) {
    if (meeting.error().kind == MeetingStoreError::Kind::MeetingNotFound) return Change(sync::capture::CapturedChange{key, {}});
    return std::unexpected(meeting.error());
  }
  // Nothing is remembered about a held-back change; the meeting goes out when a later call finds
  // it in another status.
  if (is_in_progress(meeting->status)) return Change();
  auto records = VX_TRY(meeting_sync_records(db, *meeting));
  return Change(sync::capture::CapturedChange{key, std::move(records)});
}

// Does nothing, not even a read, when the database has no sync attached. A failure is logged and
// not returned, so the writer's own change stands regardless.
void queue_meeting_change(MeetingDb& db, std::string_view id) {
  if (!db.sync) return;
  auto change = changed_meeting_records(db, id);
  if (!change) {
    core::log::warn(kLogTarget, "sync: could not read a changed meeting: {}", change.error().message());
    return;
  }
  // The inner optional is empty for a meeting in progress, and then nothing is queued.
  if (*change) sync::capture::queue_change(*db.sync, std::move(**change));
}

}  // namespace vorbellix::meeting::store
