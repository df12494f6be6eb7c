#include "meeting/session.hpp"

namespace vorbellix::meeting::session {

core::Guarded<Session>& session() {
  static auto* s = new core::Guarded<Session>("meeting session");
  return *s;
}

void request_stop(RunningMeeting& meeting, StopReason reason) {
  {
    std::lock_guard<std::mutex> l(meeting.stop_reason_m);
    if (!meeting.stop_reason) meeting.stop_reason = reason;
  }
  meeting.stop.store(true, std::memory_order_release);
}

core::Guarded<WorkHandle>& current_work() {
  static auto* slot = new core::Guarded<WorkHandle>("meeting work");
  return *slot;
}

void set_current_work(WorkHandle handle) {
  if (auto g = current_work().lock()) **g = std::move(handle);
}

WorkHandle current_cancel_flag() {
  auto g = current_work().lock();
  if (!g) return nullptr;
  return **g;
}

}  // namespace vorbellix::meeting::session
