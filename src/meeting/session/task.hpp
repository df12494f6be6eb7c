#pragma once
// The meeting's main task and the engine slot it transcribes with.
#include <memory>
#include <string>

#include "meeting/record/capture.hpp"
#include "meeting/session/app_meetings.hpp"
#include "meeting/session/effects.hpp"
#include "meeting/session/stages.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::session {

void set_meeting_engine(AppMeetings& meetings, SharedEngine engine);
SharedEngine current_meeting_engine(AppMeetings& meetings);
// Takes the engine out of the slot (the exit).
SharedEngine take_meeting_engine(AppMeetings& meetings);

struct TaskInput {
  std::string meeting_id;
  settings::Settings settings;
  record::EventReceiver events;
  std::shared_ptr<CallSpeakerLog> speakers;
};
void run_meeting(vorbellix::platform::Shell& app, AppMeetings& meetings, TaskInput input);

}  // namespace vorbellix::meeting::session
