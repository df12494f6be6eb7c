#pragma once
// Inside the call application while a meeting records: who the call window shows speaking (the
// thread "meeting-speakers"), whether the user is muted in the call (the thread
// "meeting-call-mute"), and the consent message posted into the call's chat ("meeting-consent").
// All three read the call's element tree through the call system of meeting/detect.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/calls/detect.hpp"
#include "meeting/session/stages.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::calls {

using calls::detect::CallPlatform;
using calls::detect::ElementRef;

struct CallTarget {
  std::int32_t pid = 0;
  CallPlatform platform = CallPlatform::Other;
  bool operator==(const CallTarget&) const = default;
};

// The text trimmed when it can be a person's name; none for control words, the user's own tile and
// texts without letters.
std::optional<std::string> participant_name(std::string_view label);
// The participant name written inside a tile: the shortest name among its static texts.
std::optional<std::string> tile_name(vorbellix::platform::Element& tile);
// The name in a Zoom label that marks someone speaking, or none.
std::optional<std::string> zoom_speaker(std::string_view label);
// The names the call window marks as speaking, sorted and without duplicates.
std::vector<std::string> speaking_names(vorbellix::platform::Element& app, CallPlatform platform);
// The call of the meeting being recorded: the detected call, else the meeting's own call with the
// platform text.
std::optional<CallTarget> meeting_call(MeetingState& meetings, const detect::CallWatch& calls, std::optional<std::string_view> platform);

struct SpeakerCounters {
  std::uint32_t readings = 0, named = 0, without_call = 0;
};
struct SpeakerThreadInput {
  std::string meeting_id;
  std::optional<std::string> platform;
  std::shared_ptr<session::CallSpeakerLog> log;
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds report_every{60'000};
};
// Body of "meeting-speakers": returns when the meeting is no longer the running one.
void watch_active_speaker(MeetingState& meetings, const detect::CallWatch& calls, SpeakerThreadInput input);

enum class MuteState : std::uint8_t { Muted, Unmuted, Unknown };
struct MuteControl {
  ElementRef control;
  std::optional<MuteState> control_state;  // none when no control was found
  MuteState window_state = MuteState::Unknown;
  bool unreachable = false;  // the call application could not be read at all
};
MuteControl call_mute_control(const detect::CallSystem& sys, std::int32_t pid, CallPlatform platform);

struct MuteThreadInput {
  std::string meeting_id;
  std::optional<std::string> platform;
  std::chrono::milliseconds pause{2000};
};
// Body of "meeting-call-mute": follows the call's mute state until the meeting is not running.
void watch_call_mute(vorbellix::platform::Shell& app, MeetingState& meetings, const detect::CallWatch& calls, MuteThreadInput input);

// Starts "meeting-call-mute", "meeting-consent" (when on and the text is not blank) and
// "meeting-speakers" (when on) for a meeting that has started recording; detached.
void start_call_threads(vorbellix::platform::Shell& app, MeetingState& meetings, const detect::CallWatch& calls,
                        const store::Meeting& meeting, const settings::Settings& settings,
                        const std::shared_ptr<session::CallSpeakerLog>& log);

}  // namespace vorbellix::meeting::calls

namespace vorbellix::meeting::calls::consent {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::consent";

// The keyboard and pasteboard the poster types through; the composition root installs them on the
// call watch.
struct ConsentKeys {
  // Opens the key-event backend on the main thread; waits at most 2 s ("the keyboard was not ready").
  std::function<std::expected<void, std::string>()> open = [] { return std::expected<void, std::string>(std::unexpected(std::string("the keyboard was not ready"))); };
  std::function<bool()> press_return = [] { return false; };
  // Pastes into the focused field, the user's pasteboard saved before and restored after.
  std::function<bool(const std::string&)> paste = [](const std::string&) { return false; };
  std::function<void(const std::string&)> write_pasteboard = [](const std::string&) {};
};

// The first chat message box (want_button false) or chat button of the call.
calls::detect::ElementRef find_chat_box(const calls::detect::CallSystem& sys, std::int32_t pid, calls::CallPlatform platform,
                                        bool want_button);
// Typed through the watch's consent keys into its call system.
[[nodiscard]] std::expected<void, std::string> post_into_call_chat(const detect::CallWatch& calls, std::int32_t pid,
                                                                   calls::CallPlatform platform, const std::string& text);

struct ConsentInput {
  std::string text;
  std::string meeting_id;
  std::optional<std::string> platform;
  std::chrono::milliseconds wait{4000};
};
void run_consent(vorbellix::platform::Shell& app, ::vorbellix::meeting::MeetingState& meetings, const detect::CallWatch& calls,
                 ConsentInput input);

}  // namespace vorbellix::meeting::calls::consent

namespace vorbellix::meeting::calls::watch {

// What the calendar link of a running meeting reads, copied when it starts.
struct CalendarLinkInput {
  settings::Notetaker notetaker;
  std::string meeting_id;
  std::optional<std::string> code;
  std::optional<std::string> title;
  calls::CallPlatform platform = calls::CallPlatform::Other;
  // The calendars' events in a window (calendar::events_in_window over the effects' calendar clients
  // unless a test gives its own).
  calls::EventsInWindow events;
  std::function<std::int64_t()> now_ms;
};
// Picks the one calendar event that matches the call and ties the meeting to it, once.
void link_calendar_event(vorbellix::platform::Shell& app, ::vorbellix::meeting::MeetingState& meetings, CalendarLinkInput input);
// The event among the candidates that matches the call, or none when none or several do.
std::optional<calendar::CalendarEvent> event_for_call(std::span<const calendar::CalendarEvent> events, std::int64_t now_ms,
                                                      std::optional<std::string_view> code, calls::CallPlatform platform);

}  // namespace vorbellix::meeting::calls::watch

namespace vorbellix::meeting::calls {
// Starts the thread "meeting-calendar-link" when a call is detected and a calendar can answer;
// `system_calendar_granted` is the desktop calendar store's full access.
void spawn_calendar_link(vorbellix::platform::Shell& app, MeetingState& meetings, const detect::CallWatch& calls,
                         const settings::Settings& settings, const std::string& meeting_id, bool system_calendar_granted);
}  // namespace vorbellix::meeting::calls
