#pragma once
// The running meeting as the rest of the program sees it: its stop request, the thread that runs
// it, and the shared handle of the meeting work in progress (held in MeetingState).
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/guarded.hpp"
#include "meeting/capture.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::session {

using meeting::StopReason;

struct RunningMeeting {
  std::string meeting_id;
  // When this capture began (Unix ms), and where that moment lies on the meeting's clock, so that
  // times read now land on the transcript lines' scale also after a resume.
  std::int64_t started_at = 0;
  std::int64_t offset_ms = 0;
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

// The running meeting's id and clock, copied under the session lock; none when no meeting is being
// recorded or the lock is poisoned.
struct RunningClock {
  std::string meeting_id;
  std::int64_t started_at = 0;
  std::int64_t offset_ms = 0;
};
std::optional<RunningClock> running_meeting(MeetingState& meetings);

// "meeting://line-removed" {meeting_id, id} to every web view.
void emit_line_removed(vorbellix::platform::Shell& app, std::string_view meeting_id, std::int64_t line_id);

// Records the reason unless one is set (the first wins), then raises the stop flag.
void request_stop(RunningMeeting& meeting, StopReason reason);

// The cancel flag of the meeting work in progress (a meeting's main task, or the re-processing of
// a meeting), set while it runs.
using WorkHandle = std::shared_ptr<std::atomic<bool>>;
void set_current_work(MeetingState& meetings, WorkHandle handle);
WorkHandle current_cancel_flag(MeetingState& meetings);

}  // namespace vorbellix::meeting::session
