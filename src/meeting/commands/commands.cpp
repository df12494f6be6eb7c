/*
 * Turns the page's JSON arguments into store calls and the rows that come back into JSON text. A
 * mark is stored as an ordinary segment: mark_meeting_now takes its time from the clock,
 * add_meeting_mark takes it from the caller, and both write through insert_mark. Removing and
 * listing marks read segments and pick out the marks with is_mark. Adding or removing one also
 * goes through flag_summary_stale, which decides whether the meeting is queued for sync.
 */
#include "meeting/commands/commands.hpp"

#include <cstdlib>
#include <utility>

#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/running.hpp"
#include "meeting/store/session_db.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::commands {

namespace {

using core::json::Json;
using core::json::OrderedJson;
namespace args = core::args;

// The reference lasts only as long as the guard, so it must not be kept past the guard's scope.
store::MeetingDb& held(store::DbGuard& guard) { return *guard.get(); }

PageAnswer answer_text(std::string json) { return vorbellix::platform::JsonText{std::move(json)}; }

// Sets the flag of a meeting whose summary is there and not yet stale; then the meeting goes to
// sync again, since its summary record carries the flag.
store::Result<void> flag_summary_stale(store::MeetingDb& db, std::string_view meeting_id) {
  // The WHERE clause makes a repeat harmless: the first mark after a summary changes one row and
  // queues the meeting, a second finds summary_stale already 1, changes none and queues nothing.
  const auto changed = VX_TRY_AS(
      db::execute(db.conn,
                  "UPDATE meetings SET summary_stale = 1 WHERE id = ?1 AND summary IS NOT NULL AND summary_stale = 0",
                  {meeting_id}),
      store::MeetingStoreError::database);
  if (changed > 0 && db.sync) store::queue_meeting_change(db, meeting_id);
  return {};
}

// The writer must append to `out` and leave what is there, since the same string collects the
// whole array. The comma goes before each item but the first, so no items give "[]" and two give
// "[a,b]".
template <class T, class Write>
std::string array_json(std::span<const T> items, Write write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string segments_json(std::span<const store::Segment> lines) {
  return array_json(lines, [](std::string& out, const store::Segment& s) { store::segment_json(out, s); });
}

std::string todos_json(std::span<const store::Todo> todos) {
  return array_json(todos, [](std::string& out, const store::Todo& t) { store::todo_json(out, t); });
}

// Takes the whole store result, not just the rows, so a caller can release the database first and
// leave the error case to this function.
std::expected<std::string, std::string> meeting_list_json(
    const store::Result<std::vector<store::MeetingListItem>>& items) {
  if (!items) return std::unexpected(items.error().message());
  return array_json(std::span<const store::MeetingListItem>(*items), [](std::string& out, const auto& item) {
    out += core::json::compact(store::list_item_value(item));
  });
}

PageAnswer respond_meeting(const store::Result<store::Meeting>& meeting) {
  if (!meeting) return std::unexpected(meeting.error().message());
  std::string out;
  store::meeting_json(out, *meeting);
  return answer_text(std::move(out));
}

PageAnswer list_meetings_body(MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "list_meetings";
  const auto since = VX_TRY(args::optional_i64(name, a, "since"));
  const auto until = VX_TRY(args::optional_i64(name, a, "until"));
  const auto limit = VX_TRY(args::optional_u32(name, a, "limit"));
  const auto project = VX_TRY(args::optional_string(name, a, "projectId"));
  // Declared outside the block so that the guard is gone before the rows are turned into JSON;
  // other database users need not wait for the text to be built.
  store::Result<std::vector<store::MeetingListItem>> items;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    items = store::query_meetings(held(guard), since, until, project, limit.value_or(kDefaultListLimit));
  }
  return answer_text(VX_TRY(meeting_list_json(items)));
}

PageAnswer search_meetings_body(MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "search_meetings";
  const auto query = VX_TRY(args::required_string(name, a, "query"));
  const auto project = VX_TRY(args::optional_string(name, a, "projectId"));
  store::Result<std::vector<store::SearchHit>> hits;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    hits = store::search(held(guard), query, kSearchLimit, project);
  }
  if (!hits) return std::unexpected(hits.error().message());
  return answer_text(array_json(std::span<const store::SearchHit>(*hits), [](std::string& out, const auto& hit) {
    out += core::json::compact(store::search_hit_value(hit));
  }));
}

// The flag comes first because marks are recognised by it. A note of "  budget " is stored as the
// flag, one space and "budget"; a missing or blank note leaves the flag alone.
store::Result<store::Segment> insert_mark(store::MeetingDb& db, std::string_view meeting_id, std::int64_t at_ms,
                                          std::optional<std::string_view> note) {
  std::string text(kMarkFlag);
  if (note) {
    const std::string_view trimmed = text::trim(*note);
    if (!trimmed.empty()) {
      text += ' ';
      text += trimmed;
    }
  }
  // A time of -50 becomes 0. Start and end get the same value, so a mark takes up no length on the
  // timeline.
  const std::int64_t at = std::max<std::int64_t>(at_ms, 0);
  const store::NewSegment line{std::string(kMarkSpeaker), std::move(text), at, at, store::SegmentSource::Mic};
  auto stored = VX_TRY(store::insert_segment(db, meeting_id, line, std::nullopt));
  VX_TRY(flag_summary_stale(db, meeting_id));
  return stored;
}

// Works in a fixed order: find the running meeting, compute the time, drop a repeated press, store
// the mark, then send the events. An empty optional means nothing was marked and is not an error;
// callers must tell it apart from the refusal text.
std::expected<std::optional<store::Segment>, std::string> mark_meeting_now(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                                            std::optional<std::string_view> note) {
  using Out = std::optional<store::Segment>;
  const auto running = session::running_meeting(meetings);
  if (!running) return Out();
  // The time counts from the meeting's start, not from this recording's. With an offset of 60000
  // and a recording begun 5000 ms ago the mark lands at 65000. The floor of 0 covers a clock that
  // was set back.
  const std::int64_t at = std::max<std::int64_t>(running->offset_ms + (meetings.clock->now_ms() - running->started_at), 0);
  {
    // Comparing and recording happen under one lock, so of two presses at the same moment just one
    // gets through. After a mark at 65000, a press at 66500 is dropped and one at 67000 is
    // accepted. A dropped press leaves the stored time alone, so the window runs from the last
    // accepted press. The lock is released before the database guard is taken.
    auto last = meetings.last_mark.lock();
    if (!last) return std::unexpected(std::string("marks are unavailable"));
    LastMark& l = last->get();
    if (l.meeting_id == running->meeting_id && std::llabs(l.at_ms - at) < kMarkRepeatMs) return Out();
    l.meeting_id = running->meeting_id;
    l.at_ms = at;
  }
  // The error is a placeholder that the block below overwrites; the result has to outlive the
  // guard because the events need the stored line.
  store::Result<store::Segment> mark = std::unexpected(store::MeetingStoreError{});
  {
    auto guard = VX_TRY(store::db(meetings.db));
    mark = insert_mark(held(guard), running->meeting_id, at, note);
  }
  if (!mark) return std::unexpected(mark.error().message());
  session::emit_line(app, *mark);
  OrderedJson marked = OrderedJson::object();
  marked["meeting_id"] = running->meeting_id;
  marked["id"] = mark->id;
  marked["at_ms"] = at;
  app.emit("meeting://marked", marked);
  session::emit_meeting(app, meetings, running->meeting_id);
  return Out(std::move(*mark));
}

// The answer "null" covers both quiet cases, no running meeting and a repeated press; otherwise
// the page gets the stored line.
PageAnswer mark_meeting(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  const auto note = VX_TRY(args::optional_string("mark_meeting", a, "note"));
  const auto mark = VX_TRY(mark_meeting_now(app, meetings, note));
  if (!mark) return answer_text("null");
  std::string out;
  store::segment_json(out, *mark);
  return answer_text(std::move(out));
}

// Works on a meeting that is not being recorded too, and neither reads nor changes the last mark,
// so the repeat window does not apply here.
PageAnswer add_meeting_mark(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "add_meeting_mark";
  const auto meeting_id = VX_TRY(args::required_string(name, a, "meetingId"));
  const auto at = VX_TRY(args::required_i64(name, a, "atMs"));
  const auto note = VX_TRY(args::optional_string(name, a, "note"));
  store::Result<store::Segment> mark = std::unexpected(store::MeetingStoreError{});
  {
    auto guard = VX_TRY(store::db(meetings.db));
    mark = insert_mark(held(guard), meeting_id, at, note);
  }
  if (!mark) return std::unexpected(mark.error().message());
  session::emit_line(app, *mark);
  session::emit_meeting(app, meetings, meeting_id);
  std::string out;
  store::segment_json(out, *mark);
  return answer_text(std::move(out));
}

PageAnswer remove_meeting_mark(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  const auto id = VX_TRY(args::required_i64("remove_meeting_mark", a, "id"));
  std::optional<std::string> removed_from;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& db = held(guard);
    // The line is read before it is deleted for two reasons: an id of an ordinary line must delete
    // nothing, and the meeting's id is needed for the stale flag and the events once the row is
    // gone.
    auto line = VX_TRY_AS(store::read_segment(db, id), core::message_of);
    if (line && is_mark(*line)) {
      const std::int64_t ids[] = {id};
      VX_TRY_AS(store::delete_segments(db, ids), core::message_of);
      VX_TRY_AS(flag_summary_stale(db, line->meeting_id), core::message_of);
      removed_from = line->meeting_id;
    }
  }
  // Answers "false" without any event when the id is unknown or belongs to a line that is not a
  // mark.
  if (!removed_from) return answer_text("false");
  session::emit_line_removed(app, *removed_from, id);
  session::emit_meeting(app, meetings, *removed_from);
  return answer_text("true");
}

PageAnswer meeting_marks(MeetingState& meetings, const Json& a) {
  const auto meeting_id = VX_TRY(args::required_string("meeting_marks", a, "meetingId"));
  store::Result<std::vector<store::Segment>> lines;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    lines = store::read_segments(held(guard), meeting_id);
  }
  if (!lines) return std::unexpected(lines.error().message());
  std::vector<store::Segment> marks;
  // Marks are moved out of the full list, which is not used again, and keep the order in which the
  // store returned them.
  for (auto& line : *lines)
    if (is_mark(line)) marks.push_back(std::move(line));
  return answer_text(segments_json(marks));
}

}  // namespace vorbellix::meeting::commands
