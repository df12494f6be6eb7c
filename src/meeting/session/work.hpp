#pragma once
// The cancel flags of the meeting work in progress.
#include <atomic>
#include <memory>
#include <vector>

#include "meeting/session/app_meetings.hpp"

namespace vorbellix::meeting::session {

// The cancel flags of the meeting work in progress (a meeting's main task, each re-processing of a
// meeting): every run registers its own and removes only its own, so runs that overlap never
// clear each other's; the exit raises them all.
using WorkHandle = std::shared_ptr<std::atomic<bool>>;
// A fresh flag, registered. The run keeps it only as a weak reference (see `work_cancelled`), so
// that the exit's wait for the work sees only what is being done right now.
WorkHandle begin_work(AppMeetings& meetings);
// Takes this run's flag out of the set; the others stay.
void end_work(AppMeetings& meetings, const std::weak_ptr<std::atomic<bool>>& handle);
// Whether the run must stop: its flag was raised, or the exit took it away.
bool work_cancelled(const std::weak_ptr<std::atomic<bool>>& handle);
// The exit: raises every registered flag and takes them all out of the set.
std::vector<WorkHandle> cancel_all_work(AppMeetings& meetings);

}  // namespace vorbellix::meeting::session
