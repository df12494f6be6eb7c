#pragma once
// The meeting's own stages as the session calls them (`session::MeetingStages`): each runs the stage
// directly, with the stage's own part of the meetings' state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "meeting/calls/detect.hpp"
#include "meeting/refine/refine.hpp"
#include "meeting/session/stages.hpp"

namespace vorbellix::meeting {
struct Meetings;
}

namespace vorbellix::meeting::commands {

using session::AppMeetings;
using session::CallSpeakerLog;

// Holds the stages' parts of one `Meetings` (the session's part comes with each call), so it must not
// outlive it; the meetings' services, inside that state, hold it.
class Stages final : public session::MeetingStages {
 public:
  explicit Stages(Meetings& meetings);

  session::LiveOutcome live(vorbellix::platform::Shell& app, AppMeetings& meetings, session::LiveInput& input) override;
  void finish(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id, const settings::Settings& settings,
              std::optional<std::string> failure, std::shared_ptr<CallSpeakerLog> speakers) override;
  void refine(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
              std::shared_ptr<CallSpeakerLog> speakers, const settings::Settings& settings) override;
  void start_call_threads(vorbellix::platform::Shell& app, AppMeetings& meetings, const store::Meeting& meeting,
                          const settings::Settings& settings, const std::shared_ptr<CallSpeakerLog>& speakers) override;
  void link_calendar(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                     const settings::Settings& settings) override;
  std::optional<std::int32_t> detected_call_pid(AppMeetings& meetings) override;

 private:
  refine::RefineControl& refine_;
  const calls::detect::CallWatch& calls_;
};

}  // namespace vorbellix::meeting::commands
