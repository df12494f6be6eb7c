// The meeting commands that start, stop and resume recording, open a meeting, edit its title and
// lines, keep its action items and delete it.
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/import/import_job.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/refine/refine.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/start.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/voice_labels.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/session_db.hpp"
#include "meeting/translate/translate.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::commands {

namespace {

using core::json::Json;
namespace rc_args = core::args;

PageAnswer record_json(std::string json) { return vorbellix::platform::JsonText{std::move(json)}; }
PageAnswer record_null() { return vorbellix::platform::JsonText{"null"}; }
store::MeetingDb& record_db(store::DbGuard& guard) { return *guard.get(); }
// A database failure as the sentence the page shows.
std::string record_invalid(std::string_view key, std::string_view why) { return rc_args::invalid_args_text("start_meeting", key, why); }

// Separates three cases: null gives an empty optional, a string gives its text, and anything else
// is refused with the key's name. Keys left out of an object arrive here as null too.
std::expected<std::optional<std::string>, std::string> record_opt_text(const Json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(record_invalid(key, "expected a string"));
  return v.get<std::string>();
}

}  // namespace

// Works in two steps: it first collects seven pointers into the request, whichever form it has,
// then checks each value by its position. Nothing is copied in the first step, so the request must
// stay alive throughout.
std::expected<session::StartRequest, std::string> parse_start_request(const Json& request) {
  session::StartRequest out;
  // The order is a contract: it is the order of the array form, and the indexes used below rely on
  // it. Moving a key means changing its index and every sender of the array form.
  static constexpr std::string_view kKeys[] = {"title", "calendar_event_id", "series_key", "project_id", "attendees", "platform", "call_pid"};
  const Json* values[7] = {};
  // Stands in for keys an object leaves out, so the checks below need no test for a missing
  // pointer. It has to live as long as `values`.
  const Json null_value = nullptr;
  if (request.is_array()) {
    if (request.size() != 7) return std::unexpected(record_invalid("request", "expected an array of 7 items"));
    for (std::size_t i = 0; i < 7; ++i) values[i] = &request[i];
  } else if (request.is_object()) {
    for (std::size_t i = 0; i < 7; ++i) {
      const auto it = request.find(std::string(kKeys[i]));
      values[i] = it == request.end() ? &null_value : &*it;
    }
  } else {
    return std::unexpected(record_invalid("request", "expected an object"));
  }
  const Json& title = *values[0];
  // The two forms treat null differently. An object without "title" keeps the default title and so
  // does an array whose first item is null, but an object that says "title": null is refused.
  if (!title.is_null() || request.is_object()) {
    if (request.is_object() && request.contains("title") && title.is_null()) return std::unexpected(record_invalid("title", "expected a string"));
    if (!title.is_null()) {
      if (!title.is_string()) return std::unexpected(record_invalid("title", "expected a string"));
      out.title = title.get<std::string>();
    }
  }
  out.calendar_event_id = VX_TRY(record_opt_text(*values[1], kKeys[1]));
  out.series_key = VX_TRY(record_opt_text(*values[2], kKeys[2]));
  out.project_id = VX_TRY(record_opt_text(*values[3], kKeys[3]));
  const Json& attendees = *values[4];
  // The same rule as for the title: a missing key or a null array item leaves the list empty,
  // while an explicit null in an object enters this branch and fails the array test.
  if (!attendees.is_null() || (request.is_object() && request.contains("attendees"))) {
    if (!attendees.is_array()) return std::unexpected(record_invalid("attendees", "expected an array of strings"));
    for (const auto& a : attendees) {
      if (!a.is_string()) return std::unexpected(record_invalid("attendees", "expected an array of strings"));
      out.attendees.push_back(a.get<std::string>());
    }
  }
  out.platform = VX_TRY(record_opt_text(*values[5], kKeys[5]));
  const Json& pid = *values[6];
  if (!pid.is_null()) {
    if (!pid.is_number_integer()) return std::unexpected(record_invalid("call_pid", "expected a 32-bit integer"));
    // Unsigned and signed numbers are compared in their own types. Read as a signed 64-bit value,
    // 18446744073709551615 would become -1 and pass; compared unsigned, it exceeds 2147483647 and
    // is refused. On the signed side -2147483649 falls just below the minimum.
    const bool fits = pid.is_number_unsigned() ? pid.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                               : (pid.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                                  pid.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) return std::unexpected(record_invalid("call_pid", "expected a 32-bit integer"));
    out.call_pid = static_cast<std::int32_t>(pid.get<std::int64_t>());
  }
  return out;
}

PageAnswer start_meeting_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  const Json* request = rc_args::member(a, "request");
  if (!request) return std::unexpected(rc_args::missing_key_text("start_meeting", "request"));
  const auto parsed = VX_TRY(parse_start_request(*request));
  auto meeting = VX_TRY(session::start_meeting(app, meetings, parsed));
  std::string out;
  store::meeting_json(out, meeting);
  return record_json(std::move(out));
}

// Nothing to stop is not an error but the answer null. Otherwise the id is written through the
// JSON library, which adds the quotes and any escapes.
PageAnswer stop_meeting_command(MeetingState& meetings) {
  const auto id = session::stop_active_meeting(meetings, record::StopReason::User);
  if (!id) return record_null();
  return record_json(core::json::compact(core::json::OrderedJson(*id)));
}

// Sets the stored meeting back to recording, asks a refinement of it to stop, and only then starts
// the capture. If the capture does not start, the row is put back from the copy read at the
// beginning.
PageAnswer resume_meeting_command(vorbellix::platform::Shell& app, Meetings& meetings, const Json& a) {
  const auto id = VX_TRY(rc_args::required_string("resume_meeting", a, "id"));
  // Checked before the row is touched, so a refused call changes nothing in the database.
  if (session::running_meeting(meetings)) return std::unexpected(std::string("a meeting is already being recorded"));
  const settings::Settings settings = session::services(meetings)->effects->settings();
  // `before` holds the row as it was, for the undo; `resumed` holds it after the update, for the
  // capture and the answer.
  store::Meeting before, resumed;
  std::int64_t base = 0;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& mdb = record_db(guard);
    auto read = VX_TRY_AS(store::read_meeting(mdb, id), core::message_of);
    before = read;
    std::error_code ec;
    const auto dir = store::meeting_dir(id);
    // The base is where the new recording starts on the meeting's timeline. While the microphone
    // spool is still there, the stored base stays valid. Without it the new audio begins one
    // second after the last line: a last line ending at 90000 gives 91000, and a meeting without
    // lines gives 0.
    if (dir && std::filesystem::is_regular_file(*dir / "mic.pcm", ec)) {
      base = before.audio_base_ms;
    } else {
      auto lines = VX_TRY_AS(store::read_segments(mdb, id), core::message_of);
      base = lines.empty() ? 0 : lines.back().end_ms + 1000;
    }
    // The detail and end time describe a finished recording, so they are cleared. A summary that
    // exists is about to miss the new lines and is marked stale; without a summary the flag stays
    // 0.
    VX_TRY_AS(db::execute(mdb.conn,
                          "UPDATE meetings SET status = 'recording', detail = NULL, ended_at = NULL, "
                          "summary_stale = CASE WHEN summary IS NULL THEN 0 ELSE 1 END WHERE id = ?1",
                          {id}),
              store::database_failure);
    // Read back inside the same guard, so the capture and the page see the row with the new
    // status.
    auto again = VX_TRY_AS(store::read_meeting(mdb, id), core::message_of);
    resumed = again;
  }
  // A refinement of this meeting still running would rewrite lines the new recording adds to.
  refine::request_refine_stop(meetings.refine, id);
  if (auto started = session::start_capture(app, meetings, resumed, settings, std::nullopt, base); !started) {
    // No capture runs: the meeting goes back to what it was, and sync hears of it again.
    if (auto guard = store::db(meetings.db)) {
      store::MeetingDb& mdb = record_db(*guard);
      // Restores exactly the four columns the update above changed. The meeting is queued for sync
      // only if this write succeeded.
      if (db::execute(mdb.conn, "UPDATE meetings SET status = ?2, detail = ?3, ended_at = ?4, summary_stale = ?5 WHERE id = ?1",
                      {id, std::string(store::status_text(before.status)), before.detail, before.ended_at,
                       static_cast<std::int64_t>(before.summary_stale ? 1 : 0)}) &&
          mdb.sync)
        store::queue_meeting_change(mdb, id);
    }
    // The page gets the reason the capture failed, whether or not the row could be put back.
    return std::unexpected(started.error());
  }
  std::string out;
  store::meeting_json(out, resumed);
  return record_json(std::move(out));
}

PageAnswer get_meeting_command(MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(rc_args::required_string("get_meeting", a, "id"));
  store::Result<store::MeetingDetail> detail;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    detail = store::read_meeting_detail(record_db(guard), id);
  }
  if (!detail) return std::unexpected(detail.error().message());
  auto value = store::detail_value(*detail);
  // Transcribing again and resuming read the recorded microphone spool, or audio.wav once a finished
  // meeting's spools were joined into it; a meeting with neither (its audio not kept, or imported
  // from text) offers neither.
  bool has_audio = false;
  // The files are looked at after the database guard is released. With the error_code overloads, a
  // folder that is missing or cannot be read simply counts as no audio instead of throwing.
  if (const auto folder = store::meeting_dir(id)) {
    std::error_code ec;
    has_audio = std::filesystem::is_regular_file(*folder / "mic.pcm", ec) ||
                std::filesystem::is_regular_file(*folder / "audio.wav", ec);
  }
  value["has_audio"] = has_audio;
  return record_json(core::json::compact(value));
}

// Works from the database outwards: search rows, then the meeting's row, then the sync queue, and
// the folder last, once the guard is released. A failed statement returns early and so leaves the
// folder in place.
PageAnswer delete_meeting_command(MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(rc_args::required_string("delete_meeting", a, "id"));
  // Only the meeting being recorded is refused; others can be deleted while a recording runs.
  if (auto running = session::running_meeting(meetings); running && running->meeting_id == id)
    return std::unexpected(std::string("stop the recording before deleting it"));
  bool existed = false;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& mdb = record_db(guard);
    VX_TRY_AS(db::execute(mdb.conn, "DELETE FROM meeting_fts WHERE meeting_id = ?1", {id}), store::database_failure);
    // The number of deleted rows tells whether the meeting was there, which decides below about
    // its folder. An unknown id still ends in null, not in an error.
    auto gone = VX_TRY_AS(db::execute(mdb.conn, "DELETE FROM meetings WHERE id = ?1", {id}), store::database_failure);
    existed = gone > 0;
    if (mdb.sync) store::queue_meeting_change(mdb, id);
  }
  // Only a meeting that was there loses its folder, and only a meeting id ever becomes a path;
  // remove_all takes links away without following them.
  if (existed) {
    if (auto dir = store::meeting_dir(id)) {
      std::error_code ec;
      // The error code keeps a failed removal from throwing; the command still answers null, since
      // the rows are already gone.
      std::filesystem::remove_all(*dir, ec);
    }
  }
  return record_null();
}

// The title is trimmed before it is handed on, and a failure of the session call comes back as its
// message.
PageAnswer set_meeting_title_command(MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(rc_args::required_string("set_meeting_title", a, "id"));
  const auto title = VX_TRY(rc_args::required_string("set_meeting_title", a, "title"));
  auto guard = VX_TRY(store::db(meetings.db));
  VX_TRY_AS(session::set_meeting_title(record_db(guard), id, text::trim(title)), core::message_of);
  return record_null();
}

PageAnswer edit_meeting_line_command(MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(rc_args::required_i64("edit_meeting_line", a, "id"));
  const auto raw = VX_TRY(rc_args::required_string("edit_meeting_line", a, "text"));
  const std::string text(text::trim(raw));
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& mdb = record_db(guard);
    // COALESCE keeps the first wording through later edits, because SQL reads the old `text` on
    // the right-hand side. Editing "a" to "b" stores original "a"; editing on to "c" leaves the
    // original at "a".
    VX_TRY_AS(db::execute(mdb.conn, "UPDATE segments SET original_text = COALESCE(original_text, text), text = ?2 WHERE id = ?1",
                          {id, text}),
              store::database_failure);
    // Typing the first wording back in makes both columns equal, and the line then counts as
    // unedited again. This has to follow the update above, which sets the column.
    VX_TRY_AS(db::execute(mdb.conn, "UPDATE segments SET original_text = NULL WHERE id = ?1 AND original_text = text", {id}), store::database_failure);
    session::touch_meeting_of_row(mdb, session::RowTable::Segments, id);
    // The search finds the new wording.
    if (auto meeting = session::meeting_id_of_row(mdb, session::RowTable::Segments, id)) (void)session::reindex_meeting_fts(mdb, *meeting);
  }
  // Live translation translates the new wording (whichever meeting's worker runs holds the line).
  (void)translate::submit_line(meetings.translation_worker, std::nullopt, translate::EditedJob{id, text});
  return record_null();
}

namespace {

// Bytes from 0x80 up count as letters, so titles in any script pass: "é" is stored in UTF-8 as C3
// A9 and passes at its first byte, while "--- !" does not. The loop uses unsigned char because
// isalnum is undefined for negative values.
bool record_has_word_char(std::string_view s) {
  for (const unsigned char c : s)
    if (std::isalnum(c) || c >= 0x80) return true;
  return false;
}

}  // namespace

PageAnswer add_meeting_todo_command(MeetingState& meetings, const Json& a) {
  const auto meeting_id = VX_TRY(rc_args::required_string("add_meeting_todo", a, "meetingId"));
  const auto raw = VX_TRY(rc_args::required_string("add_meeting_todo", a, "title"));
  const std::string title(text::trim(raw));
  // The repair at open deletes such items before they reach sync; they are refused here instead.
  if (!record_has_word_char(title)) return std::unexpected(std::string("An action item needs a title with a letter or a digit"));
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& mdb = record_db(guard);
  // The id is built from the current time, and the floor of 0 keeps a clock set before 1970 from
  // passing a negative one.
  const std::string sync_id = core::ids::v7(std::max<std::int64_t>(0, meetings.clock->now_ms()));
  // The subquery puts the item at the end of its meeting's list: sort values 0, 1 and 4 give 5,
  // and the first item gets 0 because MAX over no rows is NULL.
  VX_TRY_AS(db::execute(mdb.conn,
                        "INSERT INTO todos (meeting_id, title, sync_id, sort) VALUES (?1, ?2, ?3, "
                        "(SELECT COALESCE(MAX(sort) + 1, 0) FROM todos WHERE meeting_id = ?1))",
                        {meeting_id, title, sync_id}),
            store::database_failure);
  // The row id is read straight after the insert, before the sync call below can run statements on
  // the same connection. The remaining values match the new row: no owner, not done.
  store::Todo todo{mdb.conn.last_insert_rowid(), meeting_id, title, std::nullopt, false};
  if (mdb.sync) store::queue_meeting_change(mdb, meeting_id);
  std::string out;
  store::todo_json(out, todo);
  return record_json(std::move(out));
}

PageAnswer set_meeting_todo_done_command(MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(rc_args::required_i64("set_meeting_todo_done", a, "id"));
  const auto done = VX_TRY(rc_args::required_bool("set_meeting_todo_done", a, "done"));
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& mdb = record_db(guard);
  VX_TRY_AS(db::execute(mdb.conn, "UPDATE todos SET done = ?2 WHERE id = ?1", {id, static_cast<std::int64_t>(done ? 1 : 0)}), store::database_failure);
  // The item names its meeting only through its row, so the meeting is found from the item's id.
  session::touch_meeting_of_row(mdb, session::RowTable::Todos, id);
  return record_null();
}

PageAnswer delete_meeting_todo_command(MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(rc_args::required_i64("delete_meeting_todo", a, "id"));
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& mdb = record_db(guard);
  std::optional<std::string> meeting;
  // Has to come before the delete, since the row that links the item to its meeting is gone
  // afterwards. Without sync the lookup is skipped, and an unknown item leaves the optional empty,
  // so nothing is queued.
  if (mdb.sync) meeting = session::meeting_id_of_row(mdb, session::RowTable::Todos, id);
  VX_TRY_AS(db::execute(mdb.conn, "DELETE FROM todos WHERE id = ?1", {id}), store::database_failure);
  if (meeting) store::queue_meeting_change(mdb, *meeting);
  return record_null();
}

PageAnswer open_meeting_todos_command(MeetingState& meetings, const Json& a) {
  const auto limit = VX_TRY(rc_args::optional_u32("open_meeting_todos", a, "limit"));
  std::vector<store::Todo> todos;
  {
    // Declared before the statement, so it is destroyed after it: the statement is finished before
    // the database is released.
    auto guard = VX_TRY(store::db(meetings.db));
    // Items come from the most recently started meeting first and keep their own order within it;
    // the row id settles equal sort values. The limit, 100 unless the page gives one, counts items
    // and not meetings.
    auto stmt = VX_TRY_AS(record_db(guard).conn.prepare("SELECT t.id, t.meeting_id, t.title, t.owner, t.done FROM todos t "
                                                        "JOIN meetings m ON m.id = t.meeting_id WHERE t.done = 0 "
                                                        "ORDER BY m.started_at DESC, t.sort, t.id LIMIT ?1"),
                          store::database_failure);
    VX_TRY_AS(stmt.bind_all({static_cast<std::int64_t>(limit.value_or(100))}), store::database_failure);
    // Each step has three outcomes: an error leaves the command, an empty result ends the loop,
    // and a row is moved into the list.
    for (;;) {
      auto next = VX_TRY_AS(store::todo_rows_next(stmt), store::database_failure);
      if (!next) break;
      todos.push_back(std::move(*next));
    }
  }
  return record_json(todos_json(todos));
}


// The notes are passed on exactly as typed, without the trimming that titles and lines get, so
// leading and trailing blank lines reach the store call.
PageAnswer set_meeting_notes_command(MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(rc_args::required_string("set_meeting_notes", a, "id"));
  const auto notes = VX_TRY(rc_args::required_string("set_meeting_notes", a, "notes"));
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& mdb = record_db(guard);
  VX_TRY_AS(importer::set_meeting_notes(mdb, id, notes), core::message_of);
  return record_null();
}

PageAnswer rename_meeting_speaker_command(MeetingState& meetings, const Json& a) {
  const auto meeting_id = VX_TRY(rc_args::required_string("rename_meeting_speaker", a, "meetingId"));
  const auto from = VX_TRY(rc_args::required_string("rename_meeting_speaker", a, "from"));
  const auto raw = VX_TRY(rc_args::required_string("rename_meeting_speaker", a, "to"));
  // Only the new name is trimmed; the old one is passed on unchanged, so it can still match a
  // stored label that has spaces around it. A new name of nothing but spaces is refused before the
  // database is taken.
  const std::string to(text::trim(raw));
  if (to.empty()) return std::unexpected(std::string("a speaker needs a name"));
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& mdb = record_db(guard);
  VX_TRY_AS(notes::rename_speaker(mdb, meeting_id, from, to), core::message_of);
  return record_null();
}

}  // namespace vorbellix::meeting::commands
