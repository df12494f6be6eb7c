#pragma once
// The running meeting: its start and stop, the session kept in the process-wide slot while it
// records, its public state ("meeting://active"), its main task, and the voice labels at its stop.
//
// What the session needs of the application around it (settings, the account, the microphone, the
// hotkeys, the menu bar, the bar, the speech engine) comes through `MeetingEffects` (effects.hpp); its
// own later stages (the live pipeline, the post-meeting work, the call's threads) through
// `MeetingStages`, whose defaults run them. Both sit in `MeetingServices`, which the composition root
// installs; tests install their own.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/voice_detector.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "meeting/lines/speaker_names.hpp"
#include "meeting/lines/voice_model.hpp"
#include "meeting/record/capture.hpp"
#include "meeting/session/effects.hpp"
#include "meeting/session/model_calls.hpp"
#include "meeting/store/store.hpp"
#include "platform/audio_input.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::session {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::session";

using record::StopReason;
using AppMeetings = ::vorbellix::meeting::MeetingState;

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
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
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

// ---- what the session uses of the rest of the program ----------------------------------------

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

// The meeting's own stages after its capture started, which the session calls in turn. Each default
// runs the stage; a test stands one in by overriding it.
class MeetingStages {
 public:
  virtual ~MeetingStages() = default;
  // The live transcript: runs until the capture's channel ends.
  virtual LiveOutcome live(vorbellix::platform::Shell& app, AppMeetings& meetings, LiveInput& input);
  // The post-meeting work (refinement, title, names, notes, audio.wav) with the live pipeline's failure
  // text and the call's speaker log; returns when it is done.
  virtual void finish(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                      const settings::Settings& settings, std::optional<std::string> failure,
                      std::shared_ptr<CallSpeakerLog> speakers);
  // Refines a stopped meeting's transcript with the names the call window showed speaking (or none),
  // and returns once it is done.
  virtual void refine(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                      std::shared_ptr<CallSpeakerLog> speakers, const settings::Settings& settings);
  // "meeting-call-mute", "meeting-consent" and "meeting-speakers".
  virtual void start_call_threads(vorbellix::platform::Shell& app, AppMeetings& meetings, const store::Meeting& meeting,
                                  const settings::Settings& settings, const std::shared_ptr<CallSpeakerLog>& speakers);
  // Links a meeting started for a call to the calendar event it belongs to.
  virtual void link_calendar(vorbellix::platform::Shell& app, AppMeetings& meetings, const std::string& meeting_id,
                             const settings::Settings& settings);
  // The pid of the call that call detection holds.
  virtual std::optional<std::int32_t> detected_call_pid(AppMeetings& meetings);
};

struct MeetingServices {
  // Never null once installed.
  std::shared_ptr<MeetingEffects> effects;
  std::shared_ptr<MeetingStages> stages = std::make_shared<MeetingStages>();
  audio::VoiceModelFactory voice_model;
  record::CaptureTiming capture_timing;
  std::chrono::milliseconds reply_wait{10'000};
  // The notetaker's language models: titles, voice names, notes and summaries.
  session::ModelAccess models;
  // Runs a meeting's main task off the caller's thread.
  std::function<void(std::function<void()>)> spawn = [](std::function<void()> fn) { core::Runtime::global().spawn(std::move(fn)); };
};

// Waits on a task, not on the caller, for a capture thread whose stop flag is already up.
void join_capture_thread(std::thread thread);

// The drain the live pipeline is until it is built: reads every event to Ended.
LiveOutcome drain_capture_events(LiveInput& input);

void install_services(AppMeetings& meetings, std::shared_ptr<const MeetingServices> services);
std::shared_ptr<const MeetingServices> services(AppMeetings& meetings);

// ---- start and stop ---------------------------------------------------------------------------

struct StartRequest {
  std::string title;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> series_key;
  std::optional<std::string> project_id;
  std::vector<std::string> attendees;
  std::optional<std::string> platform;
  std::optional<std::int32_t> call_pid;
};

struct NewMeeting {
  std::string title;
  std::vector<std::string> attendees;
  std::optional<std::string> platform;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> import_source;
  std::optional<std::string> project_id;
  std::int64_t started_at = 0;
  bool has_system_audio = false;
};

enum class ProjectVia : std::uint8_t { Occurrence, Series, Note };

[[nodiscard]] std::expected<store::Meeting, std::string> start_meeting(vorbellix::platform::Shell& app, AppMeetings& meetings,
                                                                       const StartRequest& request);
// Starts recording an existing meeting row; `audio_base_ms` is where its new audio lies on its timeline.
[[nodiscard]] std::expected<void, std::string> start_capture(vorbellix::platform::Shell& app, AppMeetings& meetings,
                                                             const store::Meeting& meeting, const settings::Settings& settings,
                                                             std::optional<std::int32_t> call_pid, std::int64_t audio_base_ms);
[[nodiscard]] store::Result<std::optional<std::pair<std::string, ProjectVia>>> project_for_calendar_event(
    store::MeetingDb& db, std::string_view event_id, std::optional<std::string_view> series_key);
[[nodiscard]] store::Result<store::Meeting> insert_meeting(store::MeetingDb& db, const NewMeeting& meeting);
[[nodiscard]] store::Result<void> delete_meeting_rows(store::MeetingDb& db, std::string_view id);

// The part of an e-mail address before its first "@"; none without one or when that part is blank.
std::optional<std::string> email_local_part(std::string_view text);
// The names that stand for the user, in order, each as stored.
class OwnNames {
 public:
  OwnNames(std::optional<ProfileNames> profile, const settings::Settings& settings);
  std::optional<std::string> next_own_name();

 private:
  std::optional<ProfileNames> profile_;
  std::vector<std::string> google_, outlook_;
  int stage_ = 0;
  std::size_t at_ = 0;
};
std::vector<std::string> own_names(std::optional<ProfileNames> profile, const settings::Settings& settings);

// ---- the running state ------------------------------------------------------------------------

core::json::OrderedJson meeting_state(const ActiveState& state);
void emit_active(vorbellix::platform::Shell& app, const std::optional<ActiveState>& state);
// Emits the state, binds or unbinds the Mark shortcut, refreshes the menu bar and the bar.
void sync_active_meeting_ui(vorbellix::platform::Shell& app, AppMeetings& meetings);
[[nodiscard]] store::Result<void> set_meeting_title(store::MeetingDb& db, std::string_view id, std::string_view title);
void rename_running_meeting(vorbellix::platform::Shell& app, AppMeetings& meetings, std::string_view id, std::string_view title);
[[nodiscard]] store::Result<void> reindex_meeting_fts(store::MeetingDb& db, std::string_view id);

// ---- the main task ----------------------------------------------------------------------------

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

// ---- voice labels at stop ---------------------------------------------------------------------

enum class RowTable : std::uint8_t { Segments, Todos };
std::optional<std::size_t> nearest_speaker(const std::vector<std::vector<float>>& centroids, std::span<const float> embedding);
// One name per line: a prior name kept, else the most frequent name of the line's speaker when it is
// carried by more than 2 lines and 60 % of that speaker's named lines, else "Speaker {n+1}" with more
// than one speaker, else "Them".
std::vector<std::string> carry_over_speaker_names(const std::vector<std::optional<std::size_t>>& numbers,
                                                  const std::vector<std::optional<std::string>>& prior);
void apply_voice_labels(AppMeetings& meetings, std::string_view meeting_id, const std::vector<LineVoice>& lines);
[[nodiscard]] store::Result<void> set_segment_speaker(store::MeetingDb& db, std::int64_t id, std::string_view name);
void touch_meeting_of_row(store::MeetingDb& db, RowTable table, std::int64_t id);
std::optional<std::string> meeting_id_of_row(store::MeetingDb& db, RowTable table, std::int64_t id);

}  // namespace vorbellix::meeting::session
