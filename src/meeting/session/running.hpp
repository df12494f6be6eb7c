#pragma once
// The running meeting: its public record, the session kept in the process-wide slot while it
// records, and its stop.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "meeting/record/capture.hpp"
#include "meeting/session/app_meetings.hpp"

namespace vorbellix::meeting::session {

using record::StopReason;

// The public record of the running meeting.
struct ActiveState {
  std::string meeting_id;
  std::string title;
  std::int64_t started_at = 0;  // Unix ms when this capture started
  std::int64_t offset_ms = 0;   // where this capture starts on the meeting's timeline
  bool has_system_audio = false;
  std::optional<std::int32_t> call_pid;
  bool mic_muted = false;
  std::optional<bool> call_muted;
  std::optional<std::string> call_platform;  // the call service's text id
  bool call_can_toggle = false;
  bool operator==(const ActiveState&) const = default;
};

// The running meeting. Dropping it raises the capture's stop flag and detaches a capture thread
// still held, so a discarded session never leaves a capture running.
struct MeetingSession {
  ActiveState state;
  std::shared_ptr<audio::StopFlag> stop = std::make_shared<audio::StopFlag>();
  std::shared_ptr<std::atomic<bool>> mute = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<record::StopReasonCell> stop_reason = std::make_shared<record::StopReasonCell>();
  std::shared_ptr<record::CaptureControl> control = std::make_shared<record::CaptureControl>();
  // Taken out and joined by whoever ends the session; `capture_done` is ready once the thread's
  // body has returned.
  std::thread capture_thread;
  std::shared_future<void> capture_done;
  bool own_mute = false;

  MeetingSession() = default;
  MeetingSession(const MeetingSession&) = delete;
  MeetingSession& operator=(const MeetingSession&) = delete;
  ~MeetingSession();
};
using RunningMeeting = MeetingSession;

// The running-meeting slot. `starting` holds the slot for a start that is still waiting for its
// microphone, so that a second start inside that wait is refused too.
struct Session {
  std::shared_ptr<MeetingSession> running;
  bool starting = false;
};

// The running meeting's id and clock, copied under the session lock; none when no meeting is being
// recorded or the lock is poisoned.
struct RunningClock {
  std::string meeting_id;
  std::int64_t started_at = 0;
  std::int64_t offset_ms = 0;
};
std::optional<RunningClock> running_meeting(AppMeetings& meetings);
// A copy of the running meeting's state.
std::optional<ActiveState> running_state(AppMeetings& meetings);

// Records the reason unless one is set (the first wins), then raises the stop flag.
void request_stop(MeetingSession& meeting, record::StopReason reason);
// The running meeting's id after asking it to stop; none when none records.
std::optional<std::string> stop_active_meeting(AppMeetings& meetings, record::StopReason reason);

// Waits on a task, not on the caller, for a capture thread whose stop flag is already up.
void join_capture_thread(std::thread thread);

}  // namespace vorbellix::meeting::session
