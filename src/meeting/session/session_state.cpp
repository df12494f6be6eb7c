// The running meeting's public state and its publishing, the title change and the full-text row.
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"

namespace vorbellix::meeting::session {

// Publishes the running meeting's state as JSON and keeps the mark shortcut, the tray and the bar
// in step with it. A title lives in two places: set_meeting_title changes the row and rebuilds its
// full-text entry, while rename_running_meeting changes the session in the slot and publishes
// again.
core::json::OrderedJson meeting_state(const ActiveState& s) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["meeting_id"] = s.meeting_id;
  o["title"] = s.title;
  o["started_at"] = s.started_at;
  o["offset_ms"] = s.offset_ms;
  o["has_system_audio"] = s.has_system_audio;
  // Absent values are written as null, so the keys are the same in every message.
  o["call_pid"] = s.call_pid ? core::json::OrderedJson(*s.call_pid) : core::json::OrderedJson(nullptr);
  o["mic_muted"] = s.mic_muted;
  o["call_muted"] = s.call_muted ? core::json::OrderedJson(*s.call_muted) : core::json::OrderedJson(nullptr);
  o["call_platform"] = s.call_platform ? core::json::OrderedJson(*s.call_platform) : core::json::OrderedJson(nullptr);
  o["call_can_toggle"] = s.call_can_toggle;
  return o;
}

// A null payload tells listeners that no meeting is running.
void emit_active(vorbellix::platform::Shell& app, const std::optional<ActiveState>& state) {
  app.emit("meeting://active", state ? meeting_state(*state) : core::json::OrderedJson(nullptr));
}

void sync_active_meeting_ui(vorbellix::platform::Shell& app, AppMeetings& meetings) {
  const auto svc = services(meetings);
  emit_active(app, running_state(meetings));
  const bool wanted = running_state(meetings).has_value();
  // The shortcut is touched just when its bound state differs from the wanted one. A failure
  // leaves the flag as it was, so the next sync tries again.
  if (auto bound = meetings.mark_bound.lock(); bound && **bound != wanted) {
    const std::string combo = svc->effects->settings().hotkeys.mark;
    auto done = wanted ? svc->effects->bind_mark(combo) : svc->effects->unbind_mark();
    if (done) {
      **bound = wanted;
    } else {
      core::log::warn(kLogTarget, "mark shortcut {}: {}", combo, done.error());
    }
  }
  svc->effects->refresh_tray(app);
  svc->effects->show_recording(app, running_state(meetings).has_value());
  svc->effects->refresh_bar(app);
}

store::Result<void> set_meeting_title(store::MeetingDb& db, std::string_view id, std::string_view title) {
  VX_TRY_AS(db::execute(db.conn, "UPDATE meetings SET title = ?2 WHERE id = ?1", {id, title}), store::MeetingStoreError::database);
  // The reindex reads the title back from the row, so it has to follow the update.
  VX_TRY(reindex_meeting_fts(db, id));
  if (db.sync) store::queue_meeting_change(db, id);
  return {};
}

void rename_running_meeting(vorbellix::platform::Shell& app, AppMeetings& meetings, std::string_view id, std::string_view title) {
  {
    auto g = meetings.session.lock();
    if (!g) return;
    const auto& running = (*g)->running;
    // Another meeting's id, or an empty slot, ends here without publishing.
    if (!running || running->state.meeting_id != id) return;
    running->state.title = std::string(title);
  }
  // The session lock is released by now, as the sync asks for the running state afresh.
  sync_active_meeting_ui(app, meetings);
}

// Rebuilds the whole entry from the stored row and segments, one "speaker: text" per line, such as
// "Ana: hello" above "Ben: hi". Both reads come before the delete, so a failed read leaves the old
// entry in place.
store::Result<void> reindex_meeting_fts(store::MeetingDb& db, std::string_view id) {
  const auto meeting = VX_TRY(store::read_meeting(db, id));
  const auto lines = VX_TRY(store::read_segments(db, id));
  std::string transcript;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) transcript += '\n';
    transcript += lines[i].speaker;
    transcript += ": ";
    transcript += lines[i].text;
  }
  // Deleting first keeps a single entry per meeting.
  VX_TRY_AS(db::execute(db.conn, "DELETE FROM meeting_fts WHERE meeting_id = ?1", {id}), store::MeetingStoreError::database);
  VX_TRY_AS(db::execute(db.conn,
                        "INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript)\n"
                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                        {id, meeting.title, meeting.notes, meeting.summary.value_or(""), transcript}),
            store::MeetingStoreError::database);
  return {};
}

}  // namespace vorbellix::meeting::session
