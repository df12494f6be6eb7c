/*
 * Turns the session's virtual calls into calls of the free functions that do the work. The live
 * and finish stages run on what the session passes in, while refining also gets `refine_`, and the
 * call threads and the calendar link get `calls_`, both bound once in the constructor. The pid of
 * a detected call is answered here, straight from `calls_`.
 */
#include "meeting/commands/stages.hpp"

#include "calendar/clients.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/live/live.hpp"
#include "meeting/notes/finish.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::commands {

Stages::Stages(Meetings& meetings) : refine_(meetings.refine), calls_(meetings.calls) {}

session::LiveOutcome Stages::live(vorbellix::platform::Shell& app, AppMeetings& meetings, session::LiveInput& input) {
  return live::live_pipeline(app, meetings, input);
}

void Stages::finish(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id, const settings::Settings& settings,
                    std::optional<std::string> failure, std::shared_ptr<CallSpeakerLog> speakers) {
  notes::finish_meeting(app, meetings, meeting_id, settings, std::move(failure), std::move(speakers));
}

void Stages::refine(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                    std::shared_ptr<CallSpeakerLog> speakers, const settings::Settings& settings) {
  refine::refine_meeting(meeting_id, std::move(speakers), app, meetings, refine_, settings);
}

void Stages::start_call_threads(vorbellix::platform::Shell& app, AppMeetings& meetings, const store::Meeting& meeting,
                                const settings::Settings& settings, const std::shared_ptr<CallSpeakerLog>& speakers) {
  calls::start_call_threads(app, meetings, calls_, meeting, settings, speakers);
}

void Stages::link_calendar(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                           const settings::Settings& settings) {
  // Access is read afresh on each call and handed on as a plain bool, so the link works with the
  // status that held when it was spawned.
  const auto calendars = session::services(meetings)->effects->calendars();
  const bool granted = calendars->desktop.store()->status() == vorbellix::platform::CalendarAccess::Granted;
  calls::spawn_calendar_link(app, meetings, calls_, settings, meeting_id, granted);
}

// The argument goes unused because the call watch was bound at construction. With no call at the
// moment the answer is empty, not a zero pid.
std::optional<std::int32_t> Stages::detected_call_pid(AppMeetings&) {
  if (auto call = calls_.call()) return call->pid;
  return std::nullopt;
}

}  // namespace vorbellix::meeting::commands
