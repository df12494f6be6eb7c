/*
 * Gives other threads access to the running meeting and to the cancel flag of the work in
 * progress. Reads go through the locks in MeetingState and hand back copies, so nothing returned
 * depends on a lock still being held.
 */
#include "meeting/session.hpp"

#include "core/json.hpp"
#include "meeting/state.hpp"

namespace vorbellix::meeting::session {

void request_stop(RunningMeeting& meeting, StopReason reason) {
  {
    std::lock_guard<std::mutex> l(meeting.stop_reason_m);
    if (!meeting.stop_reason) meeting.stop_reason = reason;
  }
  // Raised after the reason is stored: a thread that sees the flag through an acquire load also
  // finds the reason set.
  meeting.stop.store(true, std::memory_order_release);
}

std::optional<RunningClock> running_meeting(MeetingState& meetings) {
  auto g = meetings.session.lock();
  if (!g) return std::nullopt;
  const auto& running = (*g)->running;
  if (!running) return std::nullopt;
  return RunningClock{running->meeting_id, running->started_at, running->offset_ms};
}

void emit_line_removed(vorbellix::platform::Shell& app, std::string_view meeting_id, std::int64_t line_id) {
  core::json::OrderedJson payload = core::json::OrderedJson::object();
  payload["meeting_id"] = meeting_id;
  payload["id"] = line_id;
  app.emit("meeting://line-removed", payload);
}

void set_current_work(MeetingState& meetings, WorkHandle handle) {
  // On a poisoned lock the new handle is dropped and the stored one stays.
  if (auto g = meetings.work.lock()) **g = std::move(handle);
}

WorkHandle current_cancel_flag(MeetingState& meetings) {
  auto g = meetings.work.lock();
  if (!g) return nullptr;
  return **g;
}

}  // namespace vorbellix::meeting::session
