// Starting a meeting: its row, its folder, the capture thread and the session in the slot.
#include <chrono>
#include <system_error>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/record/recorder.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/start.hpp"
#include "meeting/session/own_names.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/task.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::session {

namespace fs = std::filesystem;

namespace {

// Starts a recording in two layers. start_meeting claims the slot with a start mark, settles the
// project and inserts the row, then hands over to start_capture, which creates the folder,
// launches the capture thread, waits for its answer, puts the session in the slot and spawns
// run_meeting. The running session and the start mark sit behind one lock, and the mark keeps a
// second start out while the first has no session yet. When the capture fails, start_meeting takes
// the row and the folder back out.
constexpr std::string_view kAlreadyRecording = "a meeting is already being recorded";

store::MeetingDb& start_db(store::DbGuard& guard) { return *guard.get(); }

// Gives the slot's start mark back unless the start stored its session.
class StartMark {
 public:
  // Made after the mark is set and the session lock is let go: the destructor takes that lock
  // itself, and it would clear a mark that another start had set.
  explicit StartMark(AppMeetings& meetings) : meetings_(meetings) {}
  ~StartMark() {
    if (!armed_) return;
    if (auto g = meetings_.session.lock()) (*g)->starting = false;
  }
  void disarm() { armed_ = false; }

 private:
  AppMeetings& meetings_;
  bool armed_ = true;
};

std::string attendees_json(const std::vector<std::string>& attendees) {
  // A list that cannot be turned into JSON is stored as an empty one, so the insert still goes
  // ahead.
  try {
    return core::json::Json(attendees).dump();
  } catch (...) {
    return "[]";
  }
}

std::string describe_other_side(bool wanted, bool captured) {
  if (!wanted) return "off";
  return captured ? "captured from every output device" : "could not be captured";
}

// Removes a failed start's row and folder. The database lock is asked for again a few times: a
// start that leaves its row behind shows the user a meeting that never recorded.
std::optional<std::string> remove_failed_start(AppMeetings& meetings, const std::string& id) {
  std::string last_error;
  // Three tries with 100 ms before the second and the third, so a lock that keeps failing adds
  // about 200 ms of sleep. Nothing is returned once the lock was had, otherwise the text of the
  // last lock error.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      auto guard = store::db(meetings.db);
      if (!guard) {
        last_error = guard.error();
        continue;
      }
      (void)delete_meeting_rows(start_db(*guard), id);
    }
    if (auto dir = store::meeting_dir(id)) {
      // With an error_code, remove_all reports a folder it cannot remove there instead of
      // throwing.
      std::error_code ec;
      fs::remove_all(*dir, ec);
    }
    return std::nullopt;
  }
  return last_error;
}

}  // namespace

// Goes from the closest link to the loosest: the event's own project, its series' project, then
// the project of the newest meeting recorded for the same event. ProjectVia tells the caller which
// one matched. An empty optional in a good result means no match, while a database failure ends
// the search as an error.
store::Result<std::optional<std::pair<std::string, ProjectVia>>> project_for_calendar_event(
    store::MeetingDb& db, std::string_view event_id, std::optional<std::string_view> series_key) {
  using Found = std::optional<std::pair<std::string, ProjectVia>>;
  if (auto p = VX_TRY(store::project_for_event(db, false, event_id))) return Found{{std::move(*p), ProjectVia::Occurrence}};
  if (series_key) {
    if (auto p = VX_TRY(store::project_for_event(db, true, *series_key))) return Found{{std::move(*p), ProjectVia::Series}};
  }
  auto p = VX_TRY_AS(db::query_one(db.conn,
                                   "SELECT project_id FROM meetings\n"
                                   "WHERE calendar_event_id = ?1 AND project_id IS NOT NULL\n"
                                   "ORDER BY started_at DESC LIMIT 1",
                                   {event_id}, [](const db::Row& row) { return row.get<std::string>(0); }),
                     store::MeetingStoreError::database);
  if (p) return Found{{std::move(*p), ProjectVia::Note}};
  return Found{};
}

// Serves recordings and imports alike: a row with an import source is "ready" at once, one without
// is "recording". The row is read back after the insert, so the caller gets what the database
// holds.
store::Result<store::Meeting> insert_meeting(store::MeetingDb& db, const NewMeeting& m) {
  const std::string id = core::ids::v4();
  const std::string status = m.import_source ? "ready" : "recording";
  VX_TRY_AS(db::execute(db.conn,
                        "INSERT INTO meetings (id, title, started_at, status, platform, calendar_event_id,\n"
                        "attendees, import_source, has_system_audio, project_id)\n"
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                        {id, m.title, m.started_at, status, m.platform, m.calendar_event_id, attendees_json(m.attendees),
                         m.import_source, m.has_system_audio ? 1 : 0, m.project_id}),
            store::MeetingStoreError::database);
  if (db.sync) store::queue_meeting_change(db, id);
  return store::read_meeting(db, id);
}

// Either delete failing returns before the change is queued, so sync hears of the removal after
// both statements went through.
store::Result<void> delete_meeting_rows(store::MeetingDb& db, std::string_view id) {
  VX_TRY_AS(db::execute(db.conn, "DELETE FROM meeting_fts WHERE meeting_id = ?1", {id}), store::MeetingStoreError::database);
  VX_TRY_AS(db::execute(db.conn, "DELETE FROM meetings WHERE id = ?1", {id}), store::MeetingStoreError::database);
  if (db.sync) store::queue_meeting_change(db, id);
  return {};
}

std::expected<store::Meeting, std::string> start_meeting(vorbellix::platform::Shell& app, AppMeetings& meetings,
                                                         const StartRequest& request) {
  {
    auto g = VX_TRY_AS(meetings.session.lock(), core::message_of);
    // The check and the mark share one lock, so two starts at the same moment cannot both pass. A
    // refused start returns before its StartMark exists and leaves the other's mark alone.
    if (g->running || g->starting) return std::unexpected(std::string(kAlreadyRecording));
    g->starting = true;
  }
  StartMark mark(meetings);
  const auto svc = services(meetings);
  // From here on an early return frees the slot through the mark's destructor.
  if (auto refusal = svc->effects->sign_in_refusal()) return std::unexpected(*refusal);
  const settings::Settings settings = svc->effects->settings();

  store::Meeting meeting;
  {
    // The guard ends with this block because start_capture asks for the database again in
    // store_audio_start.
    auto guard = VX_TRY(store::db(meetings.db));
    store::MeetingDb& mdb = start_db(guard);
    std::optional<std::string> project;
    if (request.project_id) {
      // A requested project that cannot be read is passed over, and the calendar event below may
      // still supply one.
      if (auto p = store::read_project(mdb, *request.project_id)) project = p->id;
    }
    if (!project && request.calendar_event_id) {
      auto found = project_for_calendar_event(mdb, *request.calendar_event_id,
                                              request.series_key ? std::optional<std::string_view>(*request.series_key) : std::nullopt);
      // A failed lookup is logged and the meeting starts without a project, since the recording
      // does not depend on it.
      if (!found) {
        core::log::warn(kLogTarget, "the calendar meeting's project could not be read: {}", found.error().message());
      } else if (*found) {
        project = (*found)->first;
      }
    }
    // The other side is stored as not captured for now; store_audio_start corrects it once the
    // capture thread has answered.
    NewMeeting row{std::string(text::trim(request.title)), request.attendees, request.platform, request.calendar_event_id,
                   std::nullopt, project, meetings.clock->now_ms(), false};
    auto inserted = VX_TRY_AS(insert_meeting(mdb, row), core::message_of);
    meeting = std::move(inserted);
  }

  std::optional<std::int32_t> call_pid = request.call_pid;
  // A pid given in the request wins over the one call detection holds.
  if (!call_pid) call_pid = svc->stages->detected_call_pid(meetings);

  // A new meeting's audio starts at base 0.
  auto started = start_capture(app, meetings, meeting, settings, call_pid, 0);
  if (started) {
    mark.disarm();
    // A request that names its calendar event is linked by its row already, so the search for one
    // runs just for a call without an event.
    if (call_pid && !request.calendar_event_id) svc->stages->link_calendar(app, meetings, meeting.id, settings);
    svc->effects->record_usage();
    return meeting;
  }
  // If the row could not be reached for removal, the caller gets the lock error in place of the
  // capture's.
  if (auto lock_error = remove_failed_start(meetings, meeting.id)) return std::unexpected(*lock_error);
  return std::unexpected(started.error());
}

namespace {

// What the settings ask of the capture; the session's own parts are wired in later.
record::CaptureConfig capture_settings(const MeetingServices& svc, const settings::Settings& settings) {
  record::CaptureConfig config;
  config.input_device = svc.effects->input_device(settings);
  config.capture_other_side = settings.notetaker.capture_system_audio;
  // A setting of 0 counts as one minute: 0 gives 60 seconds, 90 gives 5400. Widening to 64 bits
  // before the multiplication keeps a large value from wrapping.
  config.max_length = std::chrono::seconds(static_cast<std::int64_t>(std::max<std::uint32_t>(settings.notetaker.max_minutes, 1)) * 60);
  config.silence_limit =
      std::chrono::seconds(static_cast<std::int64_t>(std::max<std::uint32_t>(settings.notetaker.silence_minutes, 1)) * 60);
  config.vad_sensitivity = settings.audio.vad_sensitivity;
  return config;
}

void wire_session(record::CaptureConfig& config, const MeetingServices& svc, const MeetingSession& session, const fs::path& folder,
                  record::EventSender events, std::int64_t audio_base_ms) {
  config.folder = folder.string();
  // The thread and the session share these handles, which is how a stop raised on the session
  // reaches a capture already running.
  config.control = session.control;
  config.stop = session.stop;
  config.mute = session.mute;
  config.events = std::move(events);
  config.stop_reason = session.stop_reason;
  // A negative base becomes 0 before the cast; as an unsigned number, -1 would be an enormous
  // offset.
  config.timeline_offset_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(audio_base_ms, 0));
  config.input = svc.effects->audio_input();
  config.voice_model = svc.voice_model;
  config.timing = svc.capture_timing;
}

// The future becomes ready when the capture's main function returns, which gives others something
// to wait on with a time limit, as a plain join cannot. The thread still has to be joined
// afterwards.
std::expected<void, std::string> launch_capture_thread(MeetingSession& session, record::CaptureConfig config) {
  std::promise<void> done;
  session.capture_done = done.get_future().share();
  try {
    session.capture_thread = std::thread([config = std::move(config), done = std::move(done)]() mutable {
      record::capture_thread_main(std::move(config));
      done.set_value();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// The capture thread's answer; without one in time the thread is stopped and joined.
std::expected<record::CaptureReply, std::string> await_capture_reply(MeetingSession& session, std::future<record::CaptureReply>& reply,
                                                                     std::chrono::milliseconds wait) {
  record::CaptureReply answer;
  bool answered = false;
  if (reply.wait_for(wait) == std::future_status::ready) {
    try {
      answer = reply.get();
      answered = true;
    } catch (const std::future_error&) {
      // The thread ended without replying.
    }
  }
  if (!answered || !answer.ok) {
    // A thread that answers late finds its stop flag raised and ends by itself.
    session.stop->store(true);
    // The flag goes up before the join, or the join could wait on a thread that is still
    // recording.
    join_capture_thread(std::move(session.capture_thread));
    return std::unexpected(answered ? answer.error : std::string("the microphone did not open in time"));
  }
  return answer;
}

std::expected<void, std::string> store_audio_start(AppMeetings& meetings, const store::Meeting& meeting, bool other_side,
                                                   std::int64_t audio_base_ms) {
  auto guard = VX_TRY(store::db(meetings.db));
  // The OR keeps a 1 from earlier audio of the same meeting: 1 with a new 0 stays 1. The base is
  // overwritten each time.
  VX_TRY_AS(db::execute(start_db(guard).conn,
                        "UPDATE meetings SET has_system_audio = has_system_audio OR ?2, audio_base_ms = ?3\n"
                        "WHERE id = ?1",
                        {meeting.id, other_side ? 1 : 0, audio_base_ms}),
            store::database_failure);
  return {};
}

ActiveState active_state(const store::Meeting& meeting, std::optional<std::int32_t> call_pid, std::int64_t offset_ms, bool other_side,
                         std::int64_t now_ms) {
  ActiveState state;
  state.meeting_id = meeting.id;
  state.title = meeting.title;
  state.call_pid = call_pid;
  // The moment this capture began, not the row's own started_at.
  state.started_at = now_ms;
  state.offset_ms = offset_ms;
  state.has_system_audio = other_side;
  return state;
}

// Puts the session in the slot and ends the start mark; the session it replaces is released after the lock.
std::expected<void, std::string> install_running(AppMeetings& meetings, std::shared_ptr<MeetingSession> session) {
  std::shared_ptr<MeetingSession> replaced;
  {
    auto g = VX_TRY_AS(meetings.session.lock(), core::message_of);
    replaced = std::exchange(g->running, std::move(session));
    // Session and mark change under the same lock, so another start never finds the slot with
    // neither.
    g->starting = false;
  }
  replaced.reset();
  return {};
}

}  // namespace

std::expected<void, std::string> start_capture(vorbellix::platform::Shell& app, AppMeetings& meetings, const store::Meeting& meeting,
                                               const settings::Settings& settings, std::optional<std::int32_t> call_pid,
                                               std::int64_t audio_base_ms) {
  const auto svc = services(meetings);
  const auto folder = store::meeting_dir(meeting.id);
  if (!folder) return std::unexpected("meeting " + meeting.id + " does not exist");
  // Measured before the capture thread runs, so the length covers just the audio that was there
  // already.
  const std::int64_t existing = record::pcm_file_ms(*folder / "mic.pcm");

  auto [events_tx, events_rx] = record::Channel<record::CaptureEvent>::make();
  record::CaptureConfig config = capture_settings(*svc, settings);

  std::error_code made;
  fs::create_directories(*folder, made);
  if (made) return std::unexpected(made.message());

  auto session = std::make_shared<MeetingSession>();
  // The future is taken now because config, with its promise, is moved into the thread below.
  auto reply = config.reply.get_future();
  wire_session(config, *svc, *session, *folder, std::move(events_tx), audio_base_ms);
  if (!config.input) return std::unexpected(std::string("audio error: no audio input is available"));

  VX_TRY(launch_capture_thread(*session, std::move(config)));
  const auto answer = VX_TRY(await_capture_reply(*session, reply, svc->reply_wait));
  VX_TRY(store_audio_start(meetings, meeting, answer.other_side, audio_base_ms));
  // Filled in before the session enters the slot, where others can read it. With 120000 ms already
  // in mic.pcm and a base of 5000, the offset is 125000.
  session->state = active_state(meeting, call_pid, existing + audio_base_ms, answer.other_side, meetings.clock->now_ms());

  auto speakers = std::make_shared<CallSpeakerLog>();
  // Set before the call threads get the log, so no lock is needed here.
  speakers->own_names = own_names(svc->effects->profile(), settings);
  VX_TRY(install_running(meetings, session));

  svc->stages->start_call_threads(app, meetings, meeting, settings, speakers);
  core::log::info(kLogTarget, "meeting {} recording (other side {})", meeting.id,
                  describe_other_side(settings.notetaker.capture_system_audio, answer.other_side));
  sync_active_meeting_ui(app, meetings);
  session::emit_meeting(app, meetings, meeting.id);

  // A std::function must be copyable, so the input sits behind a shared pointer and is moved out
  // when the task runs, which may happen once. The app and the meetings are held by reference and
  // must outlive the task.
  auto input = std::make_shared<TaskInput>(TaskInput{meeting.id, settings, std::move(events_rx), std::move(speakers)});
  svc->spawn([&app, &meetings, input] { run_meeting(app, meetings, std::move(*input)); });
  return {};
}

}  // namespace vorbellix::meeting::session
