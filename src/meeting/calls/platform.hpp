#pragma once
// Which call or meeting service an application, a browser page or a calendar link belongs to: the
// platforms with their text ids and names, the native call applications by bundle identifier, the
// web browsers, meeting links with their hosts and codes, and the pairing of a call with its
// calendar event and of an event with its project.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/window.hpp"
#include "core/regex.hpp"
#include "front_app/browser.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/store.hpp"
#include "settings/notetaker.hpp"

namespace vorbellix::meeting::calls {

enum class CallPlatform : std::uint8_t {
  Zoom, GoogleMeet, Teams, Webex, FaceTime, Slack, Discord, WhatsApp, Dialpad, Aircall, Gather, Lark, VoovMeeting,
  Tuple, ClickUp, GoToMeeting, BlueJeans, Whereby, Chime, Telegram, Signal, Skype, Viber, WeChat, Line, Other,
};
inline constexpr std::size_t kPlatformCount = 26;

// "zoom", "google_meet", … "other": the platform's form in JSON, in the database and on the pages.
std::string_view platform_id(CallPlatform platform);
// "Zoom", "Google Meet", … "Call".
std::string_view display_name(CallPlatform platform);
// The platform of a text id; any other text is the "unknown variant" error, which callers take as
// no platform.
[[nodiscard]] std::expected<CallPlatform, std::string> parse_platform(std::string_view text);

using front_app::MeetingLink;
using front_app::browser_bundle_id;
using front_app::parse_meeting_link;
using front_app::strip_helper_suffix;

// The native call application's platform, compared in ASCII lower case, then without a ".helper"
// part.
std::optional<CallPlatform> platform_of_bundle(std::string_view bundle_id);
// The service whose public meeting host the link is on (or a subdomain of it). Slack counts only
// for huddles, Discord only for channels.
std::optional<CallPlatform> platform_for_link(const MeetingLink& link);
// The Google Meet code (lower case) or the Zoom meeting number of a link.
std::optional<std::string> meeting_code(std::string_view link);

// The two functions above as the rules the calendar's link finder and event merge go by, lent to
// the calendar clients when they are made.
calendar::LinkRules calendar_link_rules();

// Compiled once on first use and shared by every thread.
const core::regex::Pattern& meet_link_regex();
const core::regex::Pattern& zoom_link_regex();
const core::regex::Pattern& zoom_web_link_regex();
const core::regex::Pattern& teams_link_regex();
core::regex::Pattern init_meet_link_regex();
core::regex::Pattern init_zoom_link_regex();
core::regex::Pattern init_zoom_web_link_regex();
core::regex::Pattern init_teams_link_regex();

// From `position` on, the next event whose conference link is on the platform (and, when the call
// has a code, whose link carries none); `position` moves past it.
const calendar::CalendarEvent* event_for_platform(std::span<const calendar::CalendarEvent> events, std::size_t& position,
                                                  CallPlatform platform, std::optional<std::string_view> call_code);

using EventsInWindow =
    std::function<std::vector<calendar::CalendarEvent>(const settings::Notetaker&, std::int64_t, std::int64_t)>;

// The call's event among those within three hours of `now_ms`: the first with the same meeting code;
// else, for a Zoom call without a link, the one Zoom event running now (a minute's margin each way)
// when there is exactly one.
std::optional<calendar::CalendarEvent> calendar_event_for_call(const settings::Notetaker& notetaker,
                                                               std::optional<std::string_view> code,
                                                               bool zoom_without_link, const EventsInWindow& events,
                                                               std::int64_t now_ms);
// The same over the events of the calendar clients.
std::optional<calendar::CalendarEvent> calendar_event_for_call(calendar::Clients& clients,
                                                               const settings::Notetaker& notetaker,
                                                               std::optional<std::string_view> code,
                                                               bool zoom_without_link, std::int64_t now_ms);

using store::project_for_event;

}  // namespace vorbellix::meeting::calls
