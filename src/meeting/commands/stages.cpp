#include "calendar/clients.hpp"
#include "meeting/calls/detect.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/live/live.hpp"
#include "meeting/notes/finish.hpp"
#include "meeting/refine/refine.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::session {

LiveOutcome MeetingStages::live(vorbellix::platform::Shell& app, AppMeetings& meetings, LiveInput& input) {
  return live::live_pipeline(app, meetings, input);
}

void MeetingStages::finish(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                           const settings::Settings& settings, std::optional<std::string> failure,
                           std::shared_ptr<CallSpeakerLog> speakers) {
  notes::finish_meeting(app, meetings, meeting_id, settings, std::move(failure), std::move(speakers));
}

void MeetingStages::refine(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                           std::shared_ptr<CallSpeakerLog> speakers, const settings::Settings& settings) {
  refine::refine_meeting(meeting_id, std::move(speakers), app, meetings, settings);
}

void MeetingStages::start_call_threads(vorbellix::platform::Shell& app, AppMeetings& meetings, const store::Meeting& meeting,
                                       const settings::Settings& settings, const std::shared_ptr<CallSpeakerLog>& speakers) {
  calls::start_call_threads(app, meetings, meeting, settings, speakers);
}

void MeetingStages::link_calendar(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                                  const settings::Settings& settings) {
  const auto calendars = services(meetings)->effects->calendars();
  const bool granted = calendars->desktop.store()->status() == vorbellix::platform::CalendarAccess::Granted;
  calls::spawn_calendar_link(app, meetings, settings, meeting_id, granted);
}

std::optional<std::int32_t> MeetingStages::detected_call_pid(AppMeetings& meetings) {
  if (auto call = meetings.calls.call()) return call->pid;
  return std::nullopt;
}

}  // namespace vorbellix::meeting::session
