#pragma once
// What the session uses of the rest of the program. What it needs of the application around it
// (settings, the account, the microphone, the hotkeys, the menu bar, the bar, the speech engine) comes
// through `MeetingEffects` (effects.hpp); its own later stages (the live pipeline, the post-meeting
// work, the call's threads) through `MeetingStages`, which the page commands' `Stages` implements
// over the stages' own state (commands/stages.hpp). Both sit in `MeetingServices`, which the
// composition root installs; tests install their own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/voice_detector.hpp"
#include "core/runtime.hpp"
#include "meeting/lines/speaker_names.hpp"
#include "meeting/lines/voice_model.hpp"
#include "meeting/record/capture.hpp"
#include "meeting/session/app_meetings.hpp"
#include "meeting/session/effects.hpp"
#include "meeting/session/model_calls.hpp"
#include "meeting/store/store.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::session {

// One stored line of the other side as the live labelling handed it over.
struct LineVoice {
  std::optional<std::string> speaker;
  std::optional<std::vector<float>> embedding;
  std::int64_t segment_id = 0;
  std::int64_t voice_ms = 0;
};

struct LiveOutcome {
  std::vector<LineVoice> voices;
  record::StopReason reason = record::StopReason::User;
  // The first line that could not be transcribed, for the post-meeting work.
  std::optional<std::string> failure;
};

// The call's speaker log: who the call window showed speaking, and the names that stand for the user.
using lines::SpeakerReading;
struct CallSpeakerLog {
  std::mutex m;
  // Appended in time order by the thread "meeting-speakers" only.
  std::vector<SpeakerReading> readings;
  std::vector<std::string> own_names;
};

struct LiveInput {
  std::string meeting_id;
  settings::Settings settings;
  record::EventReceiver events;
  std::shared_ptr<CallSpeakerLog> speakers;
  // The live voice model; none when voices are not told apart here.
  std::optional<lines::VoiceModelHandle> voice_model;
};

// The meeting's own stages after its capture started, which the session calls in turn; a test
// stands in its own.
class MeetingStages {
 public:
  virtual ~MeetingStages() = default;
  // The live transcript: runs until the capture's channel ends.
  virtual LiveOutcome live(vorbellix::platform::Shell& app, AppMeetings& meetings, LiveInput& input) = 0;
  // The post-meeting work (refinement, title, names, notes, audio.wav) with the live pipeline's failure
  // text and the call's speaker log; returns when it is done.
  virtual void finish(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                      const settings::Settings& settings, std::optional<std::string> failure,
                      std::shared_ptr<CallSpeakerLog> speakers) = 0;
  // Refines a stopped meeting's transcript with the names the call window showed speaking (or none),
  // and returns once it is done.
  virtual void refine(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                      std::shared_ptr<CallSpeakerLog> speakers, const settings::Settings& settings) = 0;
  // "meeting-call-mute", "meeting-consent" and "meeting-speakers".
  virtual void start_call_threads(vorbellix::platform::Shell& app, AppMeetings& meetings, const store::Meeting& meeting,
                                  const settings::Settings& settings, const std::shared_ptr<CallSpeakerLog>& speakers) = 0;
  // Links a meeting started for a call to the calendar event it belongs to.
  virtual void link_calendar(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                             const settings::Settings& settings) = 0;
  // The pid of the call that call detection holds.
  virtual std::optional<std::int32_t> detected_call_pid(AppMeetings& meetings) = 0;
};

// The stages of a program with no application around the meeting (a session that was never given
// the application's): the live transcript only drains the capture, nothing runs after it, and no call
// is detected.
class InertStages final : public MeetingStages {
 public:
  LiveOutcome live(vorbellix::platform::Shell& app, AppMeetings& meetings, LiveInput& input) override;
  void finish(vorbellix::platform::Shell&, AppMeetings&, const std::string&, const settings::Settings&, std::optional<std::string>,
              std::shared_ptr<CallSpeakerLog>) override {}
  void refine(vorbellix::platform::Shell&, AppMeetings&, const std::string&, std::shared_ptr<CallSpeakerLog>,
              const settings::Settings&) override {}
  void start_call_threads(vorbellix::platform::Shell&, AppMeetings&, const store::Meeting&, const settings::Settings&,
                          const std::shared_ptr<CallSpeakerLog>&) override {}
  void link_calendar(vorbellix::platform::Shell&, AppMeetings&, const std::string&, const settings::Settings&) override {}
  std::optional<std::int32_t> detected_call_pid(AppMeetings&) override { return std::nullopt; }
};

struct MeetingServices {
  // Both never null once installed.
  std::shared_ptr<MeetingEffects> effects;
  std::shared_ptr<MeetingStages> stages;
  audio::VoiceModelFactory voice_model;
  record::CaptureTiming capture_timing;
  std::chrono::milliseconds reply_wait{10'000};
  // The notetaker's language models: titles, voice names, notes and summaries.
  session::ModelAccess models;
  // Runs a meeting's main task off the caller's thread.
  std::function<void(std::function<void()>)> spawn = [](std::function<void()> fn) { core::Runtime::global().spawn(std::move(fn)); };
};

// The drain the live pipeline is until it is built: reads every event to Ended.
LiveOutcome drain_capture_events(LiveInput& input);

void install_services(AppMeetings& meetings, std::shared_ptr<const MeetingServices> services);
std::shared_ptr<const MeetingServices> services(AppMeetings& meetings);

}  // namespace vorbellix::meeting::session
