/*
 * Ties applications, links and calendar events to a call platform. Bundle ids and link hosts are
 * looked up in constant tables, and regular expressions take the meeting code out of a parsed
 * link. The calendar search compares those codes to find the event behind a call and, when asked,
 * falls back to a single Zoom event running now. The compiled patterns are the only shared state,
 * each built on first use and only read afterwards.
 */
#include "meeting/calls/platform.hpp"

#include "calendar/fields.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace vorbellix::meeting::calls {

namespace {

struct PlatformName {
  std::string_view id;
  std::string_view name;
};
// Rows must stand in the order of the CallPlatform values: platform_id and display_name index by
// the enum value, and parse_platform turns a row number back into one. A swapped pair would
// mislabel both platforms.
constexpr std::array<PlatformName, kPlatformCount> kPlatformNames = {{
    {"zoom", "Zoom"},
    {"google_meet", "Google Meet"},
    {"teams", "Microsoft Teams"},
    {"webex", "Webex"},
    {"facetime", "FaceTime"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"whatsapp", "WhatsApp"},
    {"dialpad", "Dialpad"},
    {"aircall", "Aircall"},
    {"gather", "Gather"},
    {"lark", "Lark"},
    {"voov_meeting", "VooV Meeting"},
    {"tuple", "Tuple"},
    {"clickup", "ClickUp"},
    {"gotomeeting", "GoTo Meeting"},
    {"bluejeans", "BlueJeans"},
    {"whereby", "Whereby"},
    {"chime", "Amazon Chime"},
    {"telegram", "Telegram"},
    {"signal", "Signal"},
    {"skype", "Skype"},
    {"viber", "Viber"},
    {"wechat", "WeChat"},
    {"line", "LINE"},
    {"other", "Call"},
}};

using P = CallPlatform;

struct CallApp {
  std::string_view bundle_id;
  CallPlatform platform;
};
// Ids are in lower case because platform_of_bundle lowers its input before an exact comparison; a
// row with a capital letter would never match.
constexpr std::array<CallApp, 39> kCallApps = {{
    {"us.zoom.xos", P::Zoom},
    {"com.microsoft.teams", P::Teams},
    {"com.microsoft.teams2", P::Teams},
    {"com.microsoft.teams2.modulehost", P::Teams},
    {"com.cisco.webexmeetingsapp", P::Webex},
    {"cisco-systems.spark", P::Webex},
    {"com.apple.facetime", P::FaceTime},
    {"com.apple.avconferenced", P::FaceTime},
    {"com.tinyspeck.slackmacgap", P::Slack},
    {"com.tinyspeck.slackmacgap.helper", P::Slack},
    {"com.hnc.discord", P::Discord},
    {"com.hnc.discord.helper.renderer", P::Discord},
    {"net.whatsapp.whatsapp", P::WhatsApp},
    {"com.electron.uberconference", P::Dialpad},
    {"com.electron.uberconference.helper", P::Dialpad},
    {"com.electron.dialpad", P::Dialpad},
    {"com.electron.dialpad.helper", P::Dialpad},
    {"io.aircall.phone", P::Aircall},
    {"io.aircall.phone.helper", P::Aircall},
    {"io.aircall.workspace", P::Aircall},
    {"io.aircall.workspace.helper", P::Aircall},
    {"com.gather.gather", P::Gather},
    {"com.gather.gather.helper", P::Gather},
    {"com.larksuite.larkapp", P::Lark},
    {"com.larksuite.larkapp.helper", P::Lark},
    {"com.tencent.tencentmeeting", P::VoovMeeting},
    {"app.tuple.app", P::Tuple},
    {"com.clickup.desktop-app", P::ClickUp},
    {"com.clickup.desktop-app.helper", P::ClickUp},
    {"ru.keepcoder.telegram", P::Telegram},
    {"com.tdesktop.telegram", P::Telegram},
    {"org.telegram.desktop", P::Telegram},
    {"org.whispersystems.signal-desktop", P::Signal},
    {"org.whispersystems.signal-desktop.helper", P::Signal},
    {"com.skype.skype", P::Skype},
    {"com.skype.skype.helper", P::Skype},
    {"com.viber.osx", P::Viber},
    {"com.tencent.xinwechat", P::WeChat},
    {"jp.naver.line.mac", P::Line},
}};

// Narrows hosts that also serve pages other than calls: slack.com counts only with /huddle/
// somewhere in the path, discord.com only when the path begins with /channels/.
enum class PathRule { Any, HasHuddle, StartsWithChannels };

struct MeetingHost {
  std::string_view host;
  CallPlatform platform;
  PathRule rule;
};
// The services' public meeting web sites.
constexpr std::array<MeetingHost, 13> kMeetingHosts = {{
    {"zoom.us", P::Zoom, PathRule::Any},
    {"zoomgov.com", P::Zoom, PathRule::Any},
    {"meet.google.com", P::GoogleMeet, PathRule::Any},
    {"teams.microsoft.com", P::Teams, PathRule::Any},
    {"teams.live.com", P::Teams, PathRule::Any},
    {"webex.com", P::Webex, PathRule::Any},
    {"slack.com", P::Slack, PathRule::HasHuddle},
    {"discord.com", P::Discord, PathRule::StartsWithChannels},
    {"gotomeeting.com", P::GoToMeeting, PathRule::Any},
    {"bluejeans.com", P::BlueJeans, PathRule::Any},
    {"whereby.com", P::Whereby, PathRule::Any},
    {"chime.aws", P::Chime, PathRule::Any},
    {"meetings.dialpad.com", P::Dialpad, PathRule::Any},
}};

std::optional<CallPlatform> call_app_platform(std::string_view lower) {
  for (const CallApp& app : kCallApps)
    if (app.bundle_id == lower) return app.platform;
  return std::nullopt;
}

bool path_rule_holds(PathRule rule, std::string_view path) {
  if (rule == PathRule::Any) return true;
  const std::string lower = core::ascii::lower(path);
  if (rule == PathRule::HasHuddle) return lower.find("/huddle/") != std::string::npos;
  return lower.starts_with("/channels/");
}

// The patterns passed in are literals, so a failed compile is a programming error and ends the
// process.
core::regex::Pattern compile_link_pattern(std::string_view text) {
  auto p = core::regex::Pattern::compile(text, {.caseless = true, .dollar_end_only = true});
  if (!p) {
    std::fputs("regex\n", stderr);
    std::abort();
  }
  return std::move(*p);
}

// Requires a group that took part in the match, so took_part goes first; an unset group has no
// offsets to cut from.
std::string group_text(std::string_view text, const core::regex::Match& m, std::size_t group) {
  const auto [from, to] = m.groups[group];
  return std::string(text.substr(from, to - from));
}

// In an alternation the branch not taken leaves its group unset, and the group list may be shorter
// than the number asked for. The size is tested first to keep the index in range.
bool took_part(const core::regex::Match& m, std::size_t group) {
  return group < m.groups.size() && m.groups[group].first != core::regex::kUnset;
}

}  // namespace

std::string_view platform_id(CallPlatform platform) { return kPlatformNames[static_cast<std::size_t>(platform)].id; }

std::string_view display_name(CallPlatform platform) {
  return kPlatformNames[static_cast<std::size_t>(platform)].name;
}

// Matching is exact, case included: "zoom" gives Zoom, while "Zoom" is an error. By the end of the
// loop all ids have been collected, so the error can list them.
std::expected<CallPlatform, std::string> parse_platform(std::string_view text) {
  std::array<std::string_view, kPlatformCount> ids{};
  for (std::size_t i = 0; i < kPlatformCount; ++i) {
    if (kPlatformNames[i].id == text) return static_cast<CallPlatform>(i);
    ids[i] = kPlatformNames[i].id;
  }
  return std::unexpected(core::json::unknown_variant(text, ids).text);
}

std::optional<CallPlatform> platform_of_bundle(std::string_view bundle_id) {
  const std::string lower = core::ascii::lower(bundle_id);
  // The full id goes first because some helpers have rows of their own, such as
  // com.hnc.discord.helper.renderer; otherwise the suffix is stripped and the application's own id
  // is tried.
  if (auto p = call_app_platform(lower)) return p;
  return call_app_platform(strip_helper_suffix(lower));
}

std::optional<CallPlatform> platform_for_link(const MeetingLink& link) {
  for (const MeetingHost& row : kMeetingHosts) {
    // A longer host counts only at a dot: us02web.zoom.us has one before zoom.us and matches,
    // while notzoom.us has a "t" there and does not.
    const bool on_host = link.host == row.host ||
                         (link.host.size() > row.host.size() && link.host.ends_with(row.host) &&
                          link.host[link.host.size() - row.host.size() - 1] == '.');
    if (on_host && path_rule_holds(row.rule, link.path)) return row.platform;
  }
  return std::nullopt;
}

core::regex::Pattern init_meet_link_regex() {
  // Captures three, four and three letters, as in abc-defg-hij. The closing \b refuses
  // abc-defg-hijk instead of cutting it short.
  return compile_link_pattern(R"((?i)(?:^|\.)meet\.google\.com/([a-z]{3}-[a-z]{4}-[a-z]{3})\b)");
}
core::regex::Pattern init_zoom_link_regex() {
  // The number lands in group 1 for /j/123, /s/123 and /wc/join/123, but in group 2 for
  // /wc/123/join and /wc/123/start, so callers have to look at both.
  return compile_link_pattern(R"((?i)(?:^|\.)zoom\.us/(?:(?:j|s|wc/join)/(\d+)|wc/(\d+)/(?:join|start)))");
}
core::regex::Pattern init_zoom_web_link_regex() {
  return compile_link_pattern(R"((?i)(?:^|\.)(?:zoom\.us|zoomgov\.com)/wc/(?:join/(\d+)|(\d+)/(?:join|start)))");
}
core::regex::Pattern init_teams_link_regex() {
  // Group 1 is the text after meetup-join/ up to the next /, ?, # or &; group 2 is a run of at
  // least six digits after /meet/. No host is part of the pattern, so a match alone does not
  // identify the site.
  return compile_link_pattern(R"((?i)(?:meetup-join/([^/?#&]+)|/meet/(\d{6,})))");
}

// The local static is compiled once even when threads make the first call together, and the
// reference stays valid until the program exits.
const core::regex::Pattern& meet_link_regex() {
  static const core::regex::Pattern p = init_meet_link_regex();
  return p;
}
const core::regex::Pattern& zoom_link_regex() {
  static const core::regex::Pattern p = init_zoom_link_regex();
  return p;
}
const core::regex::Pattern& zoom_web_link_regex() {
  static const core::regex::Pattern p = init_zoom_web_link_regex();
  return p;
}
const core::regex::Pattern& teams_link_regex() {
  static const core::regex::Pattern p = init_teams_link_regex();
  return p;
}

std::optional<std::string> meeting_code(std::string_view link) {
  const auto parsed = parse_meeting_link(link);
  if (!parsed) return std::nullopt;
  // The patterns span host and path, so the two are joined: us02web.zoom.us/j/123456789 yields
  // 123456789. Links of other services, Teams included, yield none.
  const std::string joined = parsed->host + parsed->path;
  // Meet codes are lowered so that ABC-DEFG-HIJ and abc-defg-hij compare equal later.
  if (auto m = meet_link_regex().find(joined); m && took_part(*m, 1))
    return core::ascii::lower(group_text(joined, *m, 1));
  if (auto m = zoom_link_regex().find(joined)) {
    if (took_part(*m, 1)) return group_text(joined, *m, 1);
    if (took_part(*m, 2)) return group_text(joined, *m, 2);
  }
  return std::nullopt;
}

calendar::LinkRules calendar_link_rules() {
  return calendar::LinkRules{
      .names_platform = [](const MeetingLink& link) { return platform_for_link(link).has_value(); },
      .meeting_code = [](std::string_view link) { return meeting_code(link); },
  };
}

// A resumable search: the caller keeps position between calls and gets the next match each time,
// null at the end. The pointer refers into the caller's events and lives only as long as they do.
const calendar::CalendarEvent* event_for_platform(std::span<const calendar::CalendarEvent> events, std::size_t& position,
                                                  CallPlatform platform, std::optional<std::string_view> call_code) {
  while (position < events.size()) {
    // Position moves on before the checks, so the next call starts after the event returned here.
    const calendar::CalendarEvent& e = events[position++];
    if (!e.conference_url) continue;
    const auto link = parse_meeting_link(*e.conference_url);
    if (!link || platform_for_link(*link) != platform) continue;
    // When the call's code is known, events whose link carries a code are passed over without
    // comparing the two; what remains are links that give no code, such as Teams ones.
    if (call_code && meeting_code(*e.conference_url)) continue;
    return &e;
  }
  return nullptr;
}

std::optional<calendar::CalendarEvent> calendar_event_for_call(const settings::Notetaker& notetaker,
                                                               std::optional<std::string_view> code,
                                                               bool zoom_without_link, const EventsInWindow& events,
                                                               std::int64_t now_ms) {
  // Three hours to each side of now, in milliseconds.
  constexpr std::int64_t kWindowMs = 10'800'000;
  constexpr std::int64_t kRunningMarginMs = 60'000;
  const std::int64_t now = now_ms;
  const auto found = events(notetaker, now - kWindowMs, now + kWindowMs);
  // The first event with an equal code wins. The comparison is exact, so a Meet code must arrive
  // in lower case, as meeting_code returns it. Without a match the search goes on to the Zoom
  // fallback.
  if (code) {
    for (const auto& e : found)
      if (e.conference_url && meeting_code(*e.conference_url) == *code) return calendar::clone_event(e);
  }
  if (zoom_without_link) {
    const calendar::CalendarEvent* only = nullptr;
    int running = 0;
    for (const auto& e : found) {
      if (!e.conference_url || e.conference_url->find("zoom.") == std::string::npos) continue;
      // The margin of one minute lets an event from 10:00 to 10:30 count as running from 9:59 to
      // 10:31.
      if (e.start_ms - kRunningMarginMs <= now && now <= e.end_ms + kRunningMarginMs) {
        only = &e;
        ++running;
      }
    }
    // Two running Zoom events cannot be told apart, so only a single one is accepted. It is cloned
    // because the pointer refers into the local list, which ends with this function.
    if (running == 1) return calendar::clone_event(*only);
  }
  return std::nullopt;
}

std::optional<calendar::CalendarEvent> calendar_event_for_call(calendar::Clients& clients,
                                                               const settings::Notetaker& notetaker,
                                                               std::optional<std::string_view> code,
                                                               bool zoom_without_link, std::int64_t now_ms) {
  return calendar_event_for_call(notetaker, code, zoom_without_link,
                                 [&clients](const settings::Notetaker& n, std::int64_t from, std::int64_t to) {
                                   return calendar::events_in_window(clients, n, from, to);
                                 },
                                 now_ms);
}

}  // namespace vorbellix::meeting::calls
