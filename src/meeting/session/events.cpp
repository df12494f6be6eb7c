/*
 * Turns changes to a meeting's lines, record and notices into events for the web views. Most of
 * the senders only wrap what they are given; emit_meeting instead reads the record afresh from the
 * database, so the pages get the stored state.
 */
#include "meeting/session/events.hpp"

#include "core/json.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"

namespace vorbellix::meeting::session {

void emit_line(vorbellix::platform::Shell& app, const store::Segment& line) { app.emit("meeting://line", store::segment_value(line)); }

void emit_line_removed(vorbellix::platform::Shell& app, std::string_view meeting_id, std::int64_t line_id) {
  core::json::OrderedJson payload = core::json::OrderedJson::object();
  payload["meeting_id"] = meeting_id;
  payload["id"] = line_id;
  app.emit("meeting://line-removed", payload);
}

void emit_meeting(vorbellix::platform::Shell& app, ::vorbellix::meeting::MeetingState& meetings, std::string_view meeting_id) {
  // Starts out as an error so that the result can outlive the guard's scope and be sent once the
  // database lock is released.
  store::Result<store::Meeting> meeting = std::unexpected(store::MeetingStoreError{});
  {
    auto guard = store::db(meetings.db);
    if (!guard) return;
    meeting = store::read_meeting(*guard->get(), meeting_id);
  }
  if (meeting) app.emit("meeting://meeting", store::meeting_value(*meeting));
}

void emit_notice(vorbellix::platform::Shell& app, std::string_view meeting_id, core::json::OrderedJson notice) {
  // The id can only be added to an object; a notice of another JSON kind is sent unchanged.
  if (notice.is_object()) notice["meeting_id"] = meeting_id;
  app.emit("meeting://notice", notice);
}

}  // namespace vorbellix::meeting::session
