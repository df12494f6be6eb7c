#pragma once
// The session's side of the meetings' state: the running meeting, the meeting work, the live
// translation worker and the meetings database. The stages above the session keep their own parts
// beside it (commands/meetings.hpp); each member keeps its own lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/time_zone.hpp"
#include "core/timer.hpp"
#include "meeting/session/prompt.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/work.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/store/session_db.hpp"
#include "meeting/translate/translate.hpp"

namespace vorbellix::meeting {

// The last mark the Mark shortcut or `mark_meeting` accepted: a press within 2 s of it on the same
// meeting is a repeat.
struct LastMark {
  std::optional<std::string> meeting_id;
  std::int64_t at_ms = 0;
};

struct MeetingState {
  // `zone` is the application's; a state made without one writes in the system's zone.
  explicit MeetingState(std::shared_ptr<const core::TimeZone> zone = std::make_shared<core::SystemTimeZone>())
      : zone(std::move(zone)) {}

  core::Guarded<session::Session> session{"meeting session"};
  // The cancel flags of the meeting work in progress (a meeting's main task, each re-processing
  // of a meeting), one for each run while it runs.
  core::Guarded<std::vector<session::WorkHandle>> work{"meeting work"};
  store::MeetingDbCell db{"meetings database"};
  core::Guarded<LastMark> last_mark{"last mark"};
  // What the session uses of the rest of the program (the composition root installs it).
  core::Guarded<std::shared_ptr<const session::MeetingServices>> services{"meeting services"};
  // The engine the running meeting transcribes with.
  core::Guarded<session::SharedEngine> engine{"meeting engine"};
  // Whether the Mark shortcut is bound (it follows the running meeting).
  core::Guarded<bool> mark_bound{"mark shortcut", false};
  // The one question shown now, whatever the meeting; held only to put, take or copy it.
  core::Guarded<std::optional<session::prompt::MeetingPrompt>> pending_prompt{"pending prompt"};
  // The local zone the meetings' dates and days are written in, fixed when the state is made.
  const std::shared_ptr<const core::TimeZone> zone;
  // The clock the meetings' times are read on: the application's.
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
  // Keeps the questions' deadlines; the task runtime's unless a test gives one it moves by hand.
  std::shared_ptr<core::Timer> timer = core::timer();
  // The recording meeting's live translation worker: its meeting and the sender of its inbox. The
  // main task starts and stops it; the line sink and the line commands hand it jobs.
  translate::WorkerCell translation_worker{"translation worker"};
};

}  // namespace vorbellix::meeting
