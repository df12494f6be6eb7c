/*
 * Answers page commands that tie a recording to a call or a calendar event. Starting a meeting and
 * naming the card's project both look up the event of the detected call, while joining takes its
 * event from the arguments. Posting the consent message and toggling the microphone need a running
 * meeting and find its call with the help of the stored platform; their command wrappers run them
 * as jobs on the blocking pool.
 */
#include "meeting/commands/call_commands.hpp"

#include <thread>

#include "core/args.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "meeting/calls/detect.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/commands/notetaker.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/start.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/session_db.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::commands {

namespace {

namespace mp = ::vorbellix::meeting::calls;
using core::json::Json;

constexpr std::string_view kHttpsScheme = "https://";

PageAnswer call_json_answer(std::string json) { return vorbellix::platform::JsonText{std::move(json)}; }
PageAnswer call_null_answer() { return vorbellix::platform::JsonText{"null"}; }

PageAnswer meeting_answer(const std::expected<store::Meeting, std::string>& m) {
  const store::Meeting meeting = VX_TRY(m);
  std::string out;
  store::meeting_json(out, meeting);
  return call_json_answer(std::move(out));
}

// Runs the job on the pool and hands back its result, turning an exception into error text. A job
// that itself returns an expected therefore gives two layers, which the callers unwrap one after
// the other: first the pool's failure, then the job's.
template <typename F>
auto on_blocking_pool(F&& fn) -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    return core::Runtime::global().run_blocking(std::forward<F>(fn));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the call app could not be reached: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("the call app could not be reached"));
  }
}

}  // namespace

// With no detected call the request keeps its defaults and a meeting is started all the same.
std::expected<store::Meeting, std::string> start_for_current_call(vorbellix::platform::Shell& app, Meetings& meetings) {
  const auto call = meetings.calls.call();
  const auto svc = session::services(meetings);
  const settings::Notetaker notetaker = svc->effects->settings().notetaker;
  session::StartRequest request;
  if (call) {
    std::optional<std::string_view> code;
    if (call->meeting_code) code = *call->meeting_code;
    auto event = mp::calendar_event_for_call(*svc->effects->calendars(), notetaker, code,
                                             call->platform == mp::CallPlatform::Zoom && !call->url, meetings.clock->now_ms());
    if (event) {
      core::log::info(session::kLogTarget, "the call matched a calendar meeting ({})", event->source);
      // The title is the calendar's if that is not blank, then the call's own, else empty. A blank
      // calendar title still leaves the event's attendees, id and series key in the request.
      if (!vorbellix::text::is_blank(event->title)) request.title = event->title;
      request.attendees = event->attendees;
      request.calendar_event_id = event->id;
      request.series_key = event->series_key;
    }
    if (request.title.empty() && call->title) request.title = *call->title;
    request.platform = std::string(mp::platform_id(call->platform));
    request.call_pid = call->pid;
  }
  return session::start_meeting(app, meetings, request);
}

PageAnswer start_meeting_for_call_command(vorbellix::platform::Shell& app, Meetings& meetings, const Json&) {
  return meeting_answer(start_for_current_call(app, meetings));
}

// Only malformed arguments give an error; a missing call, event or project, or a failed database
// lookup, gives null.
PageAnswer hud_card_project_command(Meetings& meetings, const Json& a) {
  constexpr std::string_view name = "hud_card_project";
  auto event_id = VX_TRY(core::args::optional_string(name, a, "eventId"));
  auto series = VX_TRY(core::args::optional_string(name, a, "seriesKey"));
  if (!event_id) {
    // A series key sent without an event id is dropped, so that it cannot be paired with the event
    // found for the call; that event's own key takes its place unless it is empty.
    series.reset();
    auto call = meetings.calls.call();
    if (!call) return call_null_answer();
    std::optional<std::string_view> code;
    if (call->meeting_code) code = *call->meeting_code;
    const auto svc = session::services(meetings);
    auto event = mp::calendar_event_for_call(*svc->effects->calendars(), svc->effects->settings().notetaker, code,
                                             call->platform == mp::CallPlatform::Zoom && !call->url, meetings.clock->now_ms());
    if (!event) return call_null_answer();
    event_id = event->id;
    if (!event->series_key.empty()) series = event->series_key;
  }
  auto guard = store::db(meetings.db);
  if (!guard) {
    core::log::warn(kLogTarget, "bar: the card's project not resolved: {}", guard.error());
    return call_null_answer();
  }
  store::MeetingDb& mdb = *guard->get();
  auto found = session::project_for_calendar_event(mdb, *event_id, series ? std::optional<std::string_view>(*series) : std::nullopt);
  if (!found) {
    core::log::warn(kLogTarget, "bar: the card's project not resolved: {}", found.error().message());
    return call_null_answer();
  }
  if (!*found) return call_null_answer();
  auto project = store::read_project(mdb, (*found)->first);
  if (!project || project->archived_at) return call_null_answer();
  return call_json_answer(core::json::compact(core::json::OrderedJson(project->name)));
}

// Checks the arguments' form before acting, so a malformed request opens no link and starts no
// recording. The link is opened before notes begin; if opening fails, no meeting starts. An event
// without a link opens nothing and can still be recorded, with no platform.
PageAnswer join_meeting_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a, const OpenLink& open) {
  constexpr std::string_view name = "join_meeting";
  const Json* event = core::args::member(a, "event");
  if (!event) return std::unexpected(core::args::invalid_args_text(name, "event", core::args::missing_key_text(name, "event")));
  if (!event->is_object()) return std::unexpected(core::args::invalid_args_text(name, "event", "expected an object"));
  auto id = VX_TRY(core::args::required_string(name, *event, "id"));
  auto title = VX_TRY(core::args::required_string(name, *event, "title"));
  auto url = VX_TRY(core::args::optional_string(name, *event, "conference_url"));
  auto series = VX_TRY(core::args::optional_string(name, *event, "series_key"));
  std::vector<std::string> attendees;
  if (const Json* list = core::args::member(*event, "attendees"); list && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(core::args::invalid_args_text(name, "attendees", "expected a list of texts"));
    for (const Json& t : *list) {
      if (!t.is_string()) return std::unexpected(core::args::invalid_args_text(name, "attendees", "expected a list of texts"));
      attendees.push_back(t.get<std::string>());
    }
  }
  const bool take_notes = VX_TRY(core::args::required_bool(name, a, "takeNotes"));
  std::optional<std::string> platform;
  if (url) {
    auto link = mp::parse_meeting_link(*url);
    auto on = link ? mp::platform_for_link(*link) : std::nullopt;
    // Only an https link of a meeting service is handed to the browser, in the form the parser
    // judged: without the blanks around it and with the scheme in lower case.
    if (!link || !link->secure || !on) return std::unexpected(std::string("that link is not a meeting link Vorbellix opens"));
    // Cuts the scheme's 8 characters off the trimmed text and puts the lower-case form back. This
    // relies on the https check above, since substr throws when the text is shorter than that.
    const std::string opened_link = "https://" + std::string(vorbellix::text::trim(*url).substr(kHttpsScheme.size()));
    VX_TRY_AS(open(opened_link), core::message_of);
  }
  if (!take_notes) return call_null_answer();
  if (url)
    if (auto link = mp::parse_meeting_link(*url))
      if (auto on = mp::platform_for_link(*link)) platform = std::string(mp::platform_id(*on));
  // The values go by position, so this line has to follow any change in the order of the struct's
  // fields.
  session::StartRequest request{title, id, series, std::nullopt, attendees, platform, std::nullopt};
  return meeting_answer(session::start_meeting(app, meetings, request));
}

PageAnswer show_notetaker_command(vorbellix::platform::Shell& app, const Json& a) {
  auto id = VX_TRY(core::args::optional_string("show_notetaker", a, "meetingId"));
  open_notetaker(app, std::move(id));
  return call_null_answer();
}

std::expected<void, std::string> post_consent_blocking(Meetings& meetings) {
  auto running = session::running_meeting(meetings);
  if (!running) return std::unexpected(std::string("no meeting is being recorded"));
  const std::string text = session::services(meetings)->effects->settings().notetaker.consent_message;
  std::optional<std::string> platform;
  {
    // The guard lives only in this block, so it is not held while the call is looked up and the
    // message posted. A meeting that cannot be read leaves the platform unset, and the search goes
    // on without it.
    auto guard = VX_TRY(store::db(meetings.db));
    if (auto m = store::read_meeting(*guard.get(), running->meeting_id)) platform = m->platform;
  }
  auto call = calls::meeting_call(meetings, meetings.calls, platform ? std::optional<std::string_view>(*platform) : std::nullopt);
  if (!call) return std::unexpected(std::string("no call was found for this meeting"));
  return calls::consent::post_into_call_chat(meetings.calls, call->pid, call->platform, text);
}

// Presses the call application's own mute control when it can be reached, else flips only the
// notetaker's mute. The session lock is taken after the press and the wait, so it is not held
// during either.
std::expected<session::ActiveState, std::string> toggle_mic_blocking(vorbellix::platform::Shell& app, Meetings& meetings) {
  using calls::MuteState;
  auto first = session::running_state(meetings);
  if (!first) return std::unexpected(std::string("no meeting is being recorded"));
  std::optional<std::string> platform = first->call_platform;
  // The stored platform, when there is one, wins over the one in the running state; a database
  // failure just keeps the latter.
  if (auto again = session::running_meeting(meetings)) {
    if (auto guard = store::db(meetings.db))
      if (auto m = store::read_meeting(*guard->get(), again->meeting_id); m && m->platform) platform = m->platform;
  }
  auto call = calls::meeting_call(meetings, meetings.calls, platform ? std::optional<std::string_view>(*platform) : std::nullopt);
  bool pressed = false;
  MuteState now = MuteState::Unknown;
  if (call) {
    const calls::detect::CallSystem sys = meetings.calls.call_system();
    calls::MuteControl before = calls::call_mute_control(sys, call->pid, call->platform);
    if (!before.unreachable && before.control && before.control->perform("AXPress")) {
      pressed = true;
      // The window's state is preferred to the control's. If both are unknown, the opposite comes
      // out as Muted, as if the call had been live.
      const MuteState current = before.window_state != MuteState::Unknown ? before.window_state
                                                                          : before.control_state.value_or(MuteState::Unknown);
      const MuteState opposite = current == MuteState::Muted ? MuteState::Unmuted : MuteState::Muted;
      // Gives the application time to act on the press before its state is read again.
      calls::detect::pause_for(sys, std::chrono::milliseconds(350));
      calls::MuteControl after = calls::call_mute_control(sys, call->pid, call->platform);
      // A second look that tells nothing falls back on the expected result: unmuted before, then
      // unreachable, gives Muted.
      if (after.unreachable) now = opposite;
      else if (after.window_state != MuteState::Unknown) now = after.window_state;
      else if (after.control) now = after.control_state.value_or(opposite);
      else now = opposite;
    }
  }
  {
    auto g = meetings.session.lock();
    // The meeting may have ended during the press and the wait, so it is looked up again under the
    // lock.
    if (g && (*g)->running) {
      session::MeetingSession& s = *(*g)->running;
      if (pressed) {
        s.own_mute = false;
        s.state.call_muted = now == MuteState::Muted;
        s.state.mic_muted = now == MuteState::Muted;
        s.state.call_platform = std::string(mp::platform_id(call->platform));
        s.state.call_can_toggle = true;
      } else {
        // Lifting the notetaker's own mute does not lift the call's: with call_muted true,
        // mic_muted stays true whichever way own_mute goes.
        const bool muted = !s.state.mic_muted;
        s.own_mute = muted;
        s.state.mic_muted = muted || s.state.call_muted.value_or(false);
      }
      // The shared flag is set from the same value while the lock is still held, so two toggles at
      // once cannot leave it out of step with mic_muted.
      s.mute->store(s.state.mic_muted, std::memory_order_release);
    }
  }
  session::emit_active(app, session::running_state(meetings));
  // Read again after the event is sent; a meeting that has ended by then turns the answer into an
  // error.
  auto last = session::running_state(meetings);
  if (!last) return std::unexpected(std::string("the meeting stopped"));
  return *last;
}

PageAnswer post_consent_command(Meetings& meetings) {
  auto done = VX_TRY(on_blocking_pool([&meetings] { return post_consent_blocking(meetings); }));
  VX_TRY(std::move(done));
  return call_null_answer();
}

PageAnswer toggle_meeting_mic_command(vorbellix::platform::Shell& app, Meetings& meetings) {
  auto done = VX_TRY(on_blocking_pool([&app, &meetings] { return toggle_mic_blocking(app, meetings); }));
  const auto state = VX_TRY(std::move(done));
  return call_json_answer(core::json::compact(session::meeting_state(state)));
}

}  // namespace vorbellix::meeting::commands
