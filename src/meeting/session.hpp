#pragma once
// The running meeting as the rest of the program sees it: its stop request, the thread that runs
// it, and the shared handle of the meeting work in progress (held in MeetingState).
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/guarded.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::session {

enum class StopReason : std::uint8_t { User = 0, CallEnded = 1, Silence = 2, MaxLength = 3, MicLost = 4 };

struct RunningMeeting {
  std::mutex stop_reason_m;
  std::optional<StopReason> stop_reason;
  std::atomic<bool> stop{false};
  // The meeting's thread and the future it makes ready as its last act; the thread never takes
  // the session lock on its way out. Never detached: whoever drops the last handle joins it.
  std::jthread thread;
  std::shared_future<void> done;
};

struct Session {
  std::shared_ptr<RunningMeeting> running;  // set while a meeting is being recorded
};

// Records the reason unless one is set (the first wins), then raises the stop flag.
void request_stop(RunningMeeting& meeting, StopReason reason);

// The cancel flag of the meeting work in progress (a meeting's main task, or the re-processing of
// a meeting), set while it runs.
using WorkHandle = std::shared_ptr<std::atomic<bool>>;
void set_current_work(MeetingState& meetings, WorkHandle handle);
WorkHandle current_cancel_flag(MeetingState& meetings);

}  // namespace vorbellix::meeting::session
