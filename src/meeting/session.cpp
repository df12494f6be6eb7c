#include "meeting/session.hpp"

#include "meeting/state.hpp"

namespace vorbellix::meeting::session {

void request_stop(RunningMeeting& meeting, StopReason reason) {
  {
    std::lock_guard<std::mutex> l(meeting.stop_reason_m);
    if (!meeting.stop_reason) meeting.stop_reason = reason;
  }
  meeting.stop.store(true, std::memory_order_release);
}

void set_current_work(MeetingState& meetings, WorkHandle handle) {
  if (auto g = meetings.work.lock()) **g = std::move(handle);
}

WorkHandle current_cancel_flag(MeetingState& meetings) {
  auto g = meetings.work.lock();
  if (!g) return nullptr;
  return **g;
}

}  // namespace vorbellix::meeting::session
