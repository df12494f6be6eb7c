#pragma once
// The meeting side of the application state: the running meeting, the meeting work and the
// refinement in progress, the quitting flag they watch, and the meetings database. The composition
// root owns one and hands it to whoever starts, stops or reads meetings; each member keeps its own
// lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "meeting/refine.hpp"
#include "meeting/session.hpp"
#include "meeting/session_db.hpp"

namespace vorbellix::meeting {

// The last mark the Mark shortcut or `mark_meeting` accepted: a press within 2 s of it on the same
// meeting is a repeat.
struct LastMark {
  std::optional<std::string> meeting_id;
  std::int64_t at_ms = 0;
};

struct MeetingState {
  core::Guarded<session::Session> session{"meeting session"};
  // The cancel flag of the meeting work in progress (a meeting's main task, or the re-processing
  // of a meeting), set while it runs.
  core::Guarded<session::WorkHandle> work{"meeting work"};
  // The slot the refinement of a meeting fills while it runs.
  core::Guarded<std::shared_ptr<refine::Refinement>> refinement{"meeting refinement"};
  // The id of the meeting whose refinement is to end early (its recording was resumed); the
  // refinement empties it as it begins and stops when its check finds its own id here.
  core::Guarded<std::optional<std::string>> refine_stop_request{"refine stop request"};
  // Set once when the application quits (release store); the refinement reads it with an acquire
  // load and counts as cancelled from then on.
  std::atomic<bool> app_quitting{false};
  session::MeetingDbCell db{"meetings database"};
  core::Guarded<LastMark> last_mark{"last mark"};
  // What the session uses of the rest of the program (the composition root installs it).
  core::Guarded<std::shared_ptr<const session::SessionServices>> services{"meeting services"};
  // The engine the running meeting transcribes with.
  core::Guarded<session::SharedEngine> engine{"meeting engine"};
  // Whether the Mark shortcut is bound (it follows the running meeting).
  core::Guarded<bool> mark_bound{"mark shortcut", false};
};

namespace refine {

// A clone of the running refinement; nothing once the application is quitting or the slot is poisoned.
inline std::shared_ptr<Refinement> lookup_current(MeetingState& meetings) {
  if (meetings.app_quitting.load(std::memory_order_acquire)) return nullptr;
  auto g = meetings.refinement.lock();
  if (!g) return nullptr;
  return **g;
}

}  // namespace refine

}  // namespace vorbellix::meeting
