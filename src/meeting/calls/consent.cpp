// The consent message posted into the call's chat, and the call's mute state followed into the
// running meeting.
#include <deque>
#include <thread>

#include "core/log.hpp"
#include "core/try.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::calls::consent {

namespace {

using calls::detect::ElementRef;
using calls::detect::ax_children;
using calls::detect::ax_label;
using calls::detect::ax_text_attr;
using calls::detect::contains_any;
using calls::detect::lower_text;
using calls::CallPlatform;

bool chat_platform(CallPlatform p) { return p == CallPlatform::Zoom || p == CallPlatform::GoogleMeet || p == CallPlatform::Teams; }

std::string trimmed(std::string_view t) { return std::string(vorbellix::text::trim(t)); }

// Brings the app forward, finds or opens the chat, fills the box, checks the text and presses
// Return. The first step that fails ends it with a reason; steps already done, such as opening the
// chat, are not undone.
std::expected<void, std::string> post_steps(const calls::detect::CallSystem& sys, std::int32_t pid, CallPlatform platform,
                                            const std::string& text, const ConsentKeys& keys) {
  if (!chat_platform(platform)) return std::unexpected(std::string("this call app's chat cannot be reached"));
  // The paste and the Return key name no target element, so the call app has to be in front before
  // either is used.
  if (!sys.apps->activate(pid)) return std::unexpected(std::string("the call app is not running"));
  calls::detect::pause_for(sys, std::chrono::milliseconds(500));
  ElementRef box = find_chat_box(sys, pid, platform, false);
  if (!box) {
    ElementRef button = find_chat_box(sys, pid, platform, true);
    if (!button) return std::unexpected(std::string("no chat button was found"));
    (void)button->perform("AXPress");
    // Up to 12 looks with a 300 ms pause before each, so at most 3.6 s of pauses plus the time the
    // walks take.
    for (int i = 0; i < 12 && !box; ++i) {
      calls::detect::pause_for(sys, std::chrono::milliseconds(300));
      box = find_chat_box(sys, pid, platform, false);
    }
    if (!box) return std::unexpected(std::string("the chat opened but its message box was not found"));
  }
  (void)box->set_flag("AXFocused", true);
  calls::detect::pause_for(sys, std::chrono::milliseconds(150));
  bool took = false;
  // A successful write is not taken as proof: the value is read back and compared without outer
  // white space, and any difference leads to the paste instead.
  if (box->set_text("AXValue", text)) {
    auto back = box->text("AXValue");
    took = back && trimmed(*back) == trimmed(text);
  }
  if (!took) {
    if (!keys.paste(text)) return std::unexpected(std::string("the message box would not take the text"));
    calls::detect::pause_for(sys, std::chrono::milliseconds(250));
    auto back = box->text("AXValue");
    // Return is pressed only after the box reads back as the message, so a half-filled box or some
    // other draft is not sent.
    if (!back || trimmed(*back) != trimmed(text)) return std::unexpected(std::string("the message box would not take the text"));
  }
  calls::detect::pause_for(sys, std::chrono::milliseconds(150));
  if (!keys.press_return()) return std::unexpected(std::string("Return could not be pressed"));
  calls::detect::pause_for(sys, std::chrono::milliseconds(700));
  // A box that still holds the message means it was not sent. An empty, changed or unreadable
  // value is taken as posted.
  if (auto left = box->text("AXValue"); left && trimmed(*left) == trimmed(text))
    return std::unexpected(std::string("the message stayed in the box"));
  return {};
}

}  // namespace

// Returns the first match of a breadth-first walk, either the button that opens the chat or the
// message field, as `want_button` says. Null stands for an app that cannot be reached as well as
// for no match within the walk's limits.
ElementRef find_chat_box(const calls::detect::CallSystem& sys, std::int32_t pid, CallPlatform platform, bool want_button) {
  ElementRef app = sys.ax->application(pid);
  if (!app) return nullptr;
  if (platform != CallPlatform::Zoom) (void)app->set_flag("AXManualAccessibility", true);
  app->set_timeout(0.4);
  std::deque<std::pair<ElementRef, int>> queue;
  for (ElementRef& w : calls::detect::call_windows(*app, platform)) queue.emplace_back(std::move(w), 0);
  int seen = 0;
  while (!queue.empty() && seen < 4000) {
    auto [e, depth] = std::move(queue.front());
    queue.pop_front();
    ++seen;
    const std::string role = ax_text_attr(*e, "AXRole").value_or("");
    // Label and placeholder are tested as one lower-case text. A field reading "Search messages"
    // contains "message" but is refused for "search", which keeps the consent text out of search
    // boxes.
    const std::string t = lower_text(ax_label(*e) + " " + ax_text_attr(*e, "AXPlaceholderValue").value_or(""));
    if (want_button) {
      // A button reading "Close chat" belongs to a chat that is already open, and pressing it
      // would shut the panel, so such labels are passed over.
      if (role == "AXButton" && contains_any(t, {"chat", "чат", "聊天"}) &&
          !contains_any(t, {"close", "hide", "закрыть", "скрыть", "schließen"}))
        return e;
    } else if ((role == "AXTextField" || role == "AXTextArea") &&
               contains_any(t, {"message", "chat", "send", "type", "сообщени", "чат", "nachricht", "消息", "聊天"}) &&
               !contains_any(t, {"search", "rename", "invite", "email", "recipient", "thread", "поиск", "suche", "搜索"})) {
      return e;
    }
    if (depth < 45)
      for (ElementRef& c : ax_children(*e)) queue.emplace_back(std::move(c), depth + 1);
  }
  return nullptr;
}

std::expected<void, std::string> post_into_call_chat(const detect::CallWatch& calls, std::int32_t pid, CallPlatform platform,
                                                     const std::string& text) {
  const auto keys = calls.consent_keys();
  VX_TRY(keys->open());
  auto posted = post_steps(calls.call_system(), pid, platform, text, *keys);
  if (!posted) {
    // After a failed step the text goes to the pasteboard, ready to be pasted by hand, and the
    // error is still returned for the caller's notice.
    core::log::info(kLogTarget, "consent message not posted ({}); copied instead", posted.error());
    keys->write_pasteboard(text);
  }
  return posted;
}

// Waits, posts once and reports the outcome as a notice. If the meeting has ended or given way to
// another during the wait, or there is no call to post into, it ends without a notice.
void run_consent(vorbellix::platform::Shell& app, ::vorbellix::meeting::MeetingState& meetings, const detect::CallWatch& calls,
                 ConsentInput input) {
  calls::detect::pause_for(calls.call_system(), input.wait);
  auto running = session::running_meeting(meetings);
  if (!running || running->meeting_id != input.meeting_id) return;
  auto call = calls::meeting_call(meetings, calls, input.platform ? std::optional<std::string_view>(*input.platform) : std::nullopt);
  if (!call) return;
  auto posted = post_into_call_chat(calls, call->pid, call->platform, input.text);
  core::json::OrderedJson notice = core::json::OrderedJson::object();
  if (posted) {
    notice["kind"] = "consent_posted";
  } else {
    notice["kind"] = "consent_failed";
    notice["message"] = posted.error();
  }
  session::emit_notice(app, input.meeting_id, std::move(notice));
}

}  // namespace vorbellix::meeting::calls::consent

namespace vorbellix::meeting::calls {

namespace {

using calls::detect::ax_children;
using calls::detect::ax_label;
using calls::detect::ax_text_attr;
using calls::detect::contains_any;

bool mute_platform(CallPlatform p) { return p == CallPlatform::Zoom || p == CallPlatform::GoogleMeet || p == CallPlatform::Teams; }

}  // namespace

// Gathers two readings in one breadth-first walk: the mute button with the state its label
// implies, and the state given elsewhere in the window. The walk stops early once it has both.
MuteControl call_mute_control(const detect::CallSystem& sys, std::int32_t pid, CallPlatform platform) {
  MuteControl out;
  ElementRef app = mute_platform(platform) ? sys.ax->application(pid) : nullptr;
  if (!app) {
    // An unsupported platform and an app that cannot be reached both end here, which the caller
    // can tell apart from an app that was read without finding a control.
    out.unreachable = true;
    return out;
  }
  if (platform != CallPlatform::Zoom) (void)app->set_flag("AXManualAccessibility", true);
  app->set_timeout(0.4);
  std::deque<std::pair<ElementRef, int>> queue;
  for (ElementRef& w : calls::detect::call_windows(*app, platform)) queue.emplace_back(std::move(w), 0);
  int seen = 0;
  bool window_known = false;
  while (!queue.empty() && seen < 4000 && !(out.control && window_known)) {
    auto [e, depth] = std::move(queue.front());
    queue.pop_front();
    ++seen;
    const std::string role = ax_text_attr(*e, "AXRole").value_or("");
    const std::string label = calls::detect::lower_text(ax_label(*e));
    const bool button = role == "AXButton" || role == "AXToggle" || role == "AXCheckBox";
    std::optional<MuteState> as_control, as_window;
    // These phrases name the present state, so it is taken as it reads; on a button it belongs to
    // the control, elsewhere to the window.
    if (label.find("currently unmuted") != std::string::npos) {
      (button ? as_control : as_window) = MuteState::Unmuted;
    } else if (label.find("currently muted") != std::string::npos) {
      (button ? as_control : as_window) = MuteState::Muted;
    } else if (label.find("your microphone is off") != std::string::npos) {
      as_window = MuteState::Muted;
    } else if (label.find("your microphone is on") != std::string::npos) {
      as_window = MuteState::Unmuted;
    } else if (button) {
      const bool mic = ax_text_attr(*e, "AXDOMIdentifier").value_or("") == "microphone-button" ||
                       contains_any(label, {"microphone", "микрофон", "mikrofon", "麦克风"});
      if (mic) {
        // Such a label names what a press would do, so the state is the opposite: "Turn off
        // microphone" means unmuted. "unmute" is tested before "mute" because it contains it.
        if (contains_any(label, {"turn on", "unmute", "включить", "aktivieren", "stummschaltung aufheben", "打开", "取消静音"}))
          as_control = MuteState::Muted;
        else if (contains_any(label, {"turn off", "mute", "выключить", "отключить", "deaktivieren", "stummschalten", "关闭", "静音"}))
          as_control = MuteState::Unmuted;
      }
    }
    if (as_control && !out.control) {
      // The first control in walk order is kept. `e` is copied, since its children are still read
      // below.
      out.control = e;
      out.control_state = as_control;
    }
    if (as_window && !window_known) {
      out.window_state = *as_window;
      window_known = true;
    }
    if (depth < 45)
      for (ElementRef& c : ax_children(*e)) queue.emplace_back(std::move(c), depth + 1);
  }
  return out;
}

void watch_call_mute(vorbellix::platform::Shell& app, MeetingState& meetings, const detect::CallWatch& calls, MuteThreadInput input) {
  for (;;) {
    calls::detect::pause_for(calls.call_system(), input.pause);
    auto running = session::running_meeting(meetings);
    if (!running || running->meeting_id != input.meeting_id) return;
    // Every round starts from unknown, so a call that has gone does not keep the state of the
    // round before.
    MuteState state = MuteState::Unknown;
    bool can_toggle = false;
    std::optional<CallPlatform> platform;
    if (auto call = meeting_call(meetings, calls, input.platform ? std::optional<std::string_view>(*input.platform) : std::nullopt)) {
      platform = call->platform;
      MuteControl read = call_mute_control(calls.call_system(), call->pid, call->platform);
      if (!read.unreachable) {
        if (!read.control) {
          state = read.window_state;
        } else {
          // What the window says wins over what the button implies: window unmuted with control
          // muted gives unmuted. The control decides only when the window says nothing.
          state = read.window_state != MuteState::Unknown ? read.window_state : read.control_state.value_or(MuteState::Unknown);
          can_toggle = true;
        }
      }
    }
    bool changed = false;
    {
      // The lock is taken only after the tree walk, so a slow call app does not hold up others
      // that need the session. The meeting may have ended during that walk, hence the second check
      // of its id.
      auto g = meetings.session.lock();
      if (!g) continue;
      auto& r = (*g)->running;
      if (!r || r->state.meeting_id != input.meeting_id) continue;
      session::MeetingSession& s = *r;
      const auto before = std::tuple(s.state.mic_muted, s.state.call_muted, s.state.call_can_toggle);
      s.state.call_muted = state == MuteState::Unknown ? std::nullopt : std::optional<bool>(state == MuteState::Muted);
      s.state.call_can_toggle = can_toggle && state != MuteState::Unknown;
      s.state.call_platform = platform ? std::optional<std::string>(std::string(calls::platform_id(*platform))) : std::nullopt;
      // Either mute is enough: `own_mute` set while the call is unmuted still gives muted. An
      // unknown call state adds nothing, so `own_mute` alone decides then.
      s.state.mic_muted = s.own_mute || state == MuteState::Muted;
      s.mute->store(s.state.mic_muted, std::memory_order_release);
      changed = before != std::tuple(s.state.mic_muted, s.state.call_muted, s.state.call_can_toggle);
    }
    // Sent once the lock is released, and only when one of the three compared values differs; a
    // change of `call_platform` alone sends nothing.
    if (changed) session::emit_active(app, session::running_state(meetings));
  }
}

// Starts the mute watcher in every case and the other two as the settings say. The tasks can
// outlast this call, so the id, platform and inputs are copied into them, while `app`, `meetings`
// and `calls` are held as plain pointers and must outlive every task.
void start_call_threads(vorbellix::platform::Shell& app, MeetingState& meetings, const detect::CallWatch& calls,
                        const store::Meeting& meeting, const settings::Settings& settings,
                        const std::shared_ptr<session::CallSpeakerLog>& log) {
  // Each runs until the meeting stops being the running one.
  auto start = [](const char* name, std::function<void()> body) { calls::detect::spawn_named_task(name, std::move(body)); };
  const std::string id = meeting.id;
  const std::optional<std::string> platform = meeting.platform;
  vorbellix::platform::Shell* shell = &app;
  MeetingState* m = &meetings;
  const detect::CallWatch* w = &calls;
  start("meeting-call-mute", [shell, m, w, id, platform] { watch_call_mute(*shell, *m, *w, MuteThreadInput{id, platform}); });
  // A message of white space alone counts as none, and no consent task starts for it.
  if (settings.notetaker.consent_chat && !vorbellix::text::is_blank(settings.notetaker.consent_message)) {
    calls::consent::ConsentInput in{settings.notetaker.consent_message, id, platform};
    start("meeting-consent", [shell, m, w, in] { calls::consent::run_consent(*shell, *m, *w, in); });
  }
  if (settings.notetaker.speaker_names) {
    SpeakerThreadInput in{id, platform, log};
    start("meeting-speakers", [m, w, in] { watch_active_speaker(*m, *w, in); });
  }
}

}  // namespace vorbellix::meeting::calls
