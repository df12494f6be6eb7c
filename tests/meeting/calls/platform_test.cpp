/*
 * Checks how a call is tied to its platform, meeting code, calendar event and project. Most tests
 * walk a table of inputs and wanted answers, where an empty optional means that nothing should be
 * recognised, and print the row's input or name on failure. Calendar lookups run against a lambda
 * that stands in for the calendars and notes the window it was asked for. The project test is the
 * one that needs a database, which it gets from the meetings fixture.
 */
#include "meeting/calls/platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar/clients.hpp"
#include "core/clock.hpp"
#include "db/query.hpp"
#include "meeting/fixture.hpp"

namespace vorbellix::meeting::testing {
namespace {

using calls::CallPlatform;

TEST(CallPlatforms, TextIdsAndNamesRoundTrip) {
  // Casting each index below kPlatformCount relies on the enumerators running from 0 without gaps.
  // A platform whose id cannot be parsed back fails here, because an error never equals p.
  for (std::size_t i = 0; i < calls::kPlatformCount; ++i) {
    const auto p = static_cast<CallPlatform>(i);
    EXPECT_EQ(calls::parse_platform(calls::platform_id(p)), p);
  }
  EXPECT_EQ(calls::platform_id(CallPlatform::GoogleMeet), "google_meet");
  EXPECT_EQ(calls::display_name(CallPlatform::Teams), "Microsoft Teams");
  EXPECT_EQ(calls::display_name(CallPlatform::Other), "Call");
  // Ids are matched with their case, so the capitalised "Zoom" is refused. The check covers only
  // the start of the message, which leaves the rest of its wording free to change.
  auto bad = calls::parse_platform("Zoom");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("unknown variant `Zoom`")) << bad.error();
}

TEST(CallPlatforms, BundlesOfCallApplications) {
  // Bundle ids match whatever their case, and a helper's id counts as its application when the
  // extra part follows a dot. "us.zoom.xos.helperx" shows the limit: a suffix that merely begins
  // with "helper" is not accepted. Chrome maps to nothing, since a browser's id alone does not
  // tell which service a call uses.
  const std::vector<std::pair<const char*, std::optional<CallPlatform>>> cases = {
      {"US.ZOOM.XOS", CallPlatform::Zoom},
      {"com.microsoft.teams2.helper", CallPlatform::Teams},
      {"com.hnc.Discord.helper.Renderer", CallPlatform::Discord},
      {"com.tinyspeck.slackmacgap.helper", CallPlatform::Slack},
      {"com.apple.avconferenced", CallPlatform::FaceTime},
      {"jp.naver.line.mac", CallPlatform::Line},
      {"com.google.Chrome", std::nullopt},
      {"us.zoom.xos.helperx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bundle, want] : cases) EXPECT_EQ(calls::platform_of_bundle(bundle), want) << bundle;
}

TEST(CallPlatforms, LinksAndTheirHosts) {
  struct Case {
    const char* link;
    std::optional<CallPlatform> want;
  };
  // Hosts match on whole labels at their end: us02web.zoom.us belongs to zoom.us, while notzoom.us
  // and zoom.us.evil.com do not. Some hosts need more than the name. Slack wants a "huddle" path
  // segment in any case, Discord wants /channels/ rather than /invite/, and for Dialpad the
  // meetings host counts but the bare domain does not.
  const std::vector<Case> cases = {
      {"https://us02web.zoom.us/j/123", CallPlatform::Zoom},
      {"https://zoomgov.com/j/1", CallPlatform::Zoom},
      {"meet.google.com/abc-defg-hij", CallPlatform::GoogleMeet},
      {"https://teams.microsoft.com/l/meetup-join/x", CallPlatform::Teams},
      {"https://teams.live.com/meet/123456", CallPlatform::Teams},
      {"https://acme.webex.com/meet/x", CallPlatform::Webex},
      {"https://app.slack.com/HUDDLE/T1/C2", CallPlatform::Slack},
      {"https://app.slack.com/client/T1/C2", std::nullopt},
      {"https://app.slack.com/Client/T1/huddle/", CallPlatform::Slack},
      {"https://app.slack.com/x/Huddle/y", CallPlatform::Slack},
      {"https://discord.com/channels/1/2", CallPlatform::Discord},
      {"https://discord.com/invite/x", std::nullopt},
      {"https://global.gotomeeting.com/join/1", CallPlatform::GoToMeeting},
      {"https://bluejeans.com/1", CallPlatform::BlueJeans},
      {"https://whereby.com/room", CallPlatform::Whereby},
      {"https://app.chime.aws/meetings/1", CallPlatform::Chime},
      {"https://meetings.dialpad.com/room/x", CallPlatform::Dialpad},
      {"https://dialpad.com/x", std::nullopt},
      {"https://notzoom.us/j/1", std::nullopt},
      {"https://zoom.us.evil.com/j/1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto link = calls::parse_meeting_link(c.link);
    // Rows that want no platform must still parse, so an empty answer below means an unrecognised
    // service and not an unreadable link. The assertion also guards the dereference.
    ASSERT_TRUE(link) << c.link;
    EXPECT_EQ(calls::platform_for_link(*link), c.want) << c.link;
  }
  EXPECT_EQ(calls::browser_bundle_id("com.google.Chrome.helper.Renderer"), "com.google.Chrome");
}

TEST(CallPlatforms, MeetingCodesOfLinks) {
  struct Case {
    const char* link;
    std::optional<std::string> code;
  };
  // Meet codes come back in lower case and without the query, and a last group of four letters is
  // refused. Zoom numbers are read after /j/, /s/ and /wc/join/, or between /wc/ and /start. The
  // zoomgov.com link yields no code here, although the platform table above does map that host to
  // Zoom.
  const std::vector<Case> cases = {
      {"https://meet.google.com/ABC-DEFG-HIJ?authuser=0", "abc-defg-hij"},
      {"meet.google.com/abc-defg-hijk", std::nullopt},
      {"https://x.meet.google.com/abc-defg-hij", "abc-defg-hij"},
      {"https://evilmeet.google.com/abc-defg-hij", std::nullopt},
      {"https://us02web.zoom.us/j/8123456789?pwd=secret", "8123456789"},
      {"https://zoom.us/s/55", "55"},
      {"https://zoom.us/wc/join/77", "77"},
      {"https://zoom.us/wc/66/start", "66"},
      {"https://zoom.us/wc/66/leave", std::nullopt},
      {"https://zoomgov.com/j/123", std::nullopt},
      {"mailto:a@zoom.us", std::nullopt},
      {"ftp://zoom.us/j/1", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(calls::meeting_code(c.link), c.code) << c.link;
  // The web client pattern also knows the government cloud; the Teams one reads both forms.
  auto web = calls::zoom_web_link_regex().find("zoomgov.com/wc/join/42");
  ASSERT_TRUE(web);
  auto teams = calls::teams_link_regex().find("teams.live.com/meet/1234567");
  ASSERT_TRUE(teams);
  // Finding a match would not show which form was read; a set start in this group shows that the
  // group took part in it.
  EXPECT_NE(teams->groups[2].first, core::regex::kUnset);
}

calendar::CalendarEvent event(std::string id, std::int64_t start, std::int64_t end, std::optional<std::string> url) {
  calendar::CalendarEvent e;
  e.id = std::move(id);
  e.start_ms = start;
  e.end_ms = end;
  e.conference_url = std::move(url);
  return e;
}

TEST(CallPlatforms, CallsFindTheirCalendarEvents) {
  const std::int64_t now = kNowMs;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  std::vector<calendar::CalendarEvent> events;
  // The source returns whatever `events` holds at that moment and ignores the window, so leaving
  // out events by time is up to the function under test.
  const calls::EventsInWindow source = [&](const settings::Notetaker&, std::int64_t from, std::int64_t to) {
    asked.emplace_back(from, to);
    return events;
  };
  struct Case {
    const char* name;
    std::vector<calendar::CalendarEvent> events;
    std::optional<std::string> code;
    bool zoom_without_link;
    std::optional<std::string> want;
  };
  // A code is tried first, and the earlier event wins when two links share it. Codes are text, not
  // numbers: "012" does not find 12. With zoom_without_link set, a call without a match takes the
  // Zoom event that is running or starts within a minute, so 59 s ahead is found and 61 s is not.
  // Two candidates give no answer, because neither can be preferred.
  const std::vector<Case> cases = {
      {"the earlier of two events sharing the code",
       {event("a", now, now + 1, "https://meet.google.com/abc-defg-hij"),
        event("b", now + 5, now + 6, "https://meet.google.com/ABC-DEFG-HIJ")},
       "abc-defg-hij", false, "a"},
      {"codes compare exactly", {event("a", now, now + 1, "https://zoom.us/j/12")}, "012", false, std::nullopt},
      {"one running zoom event", {event("z", now - 3600000, now + 1, "https://acme.zoom.us/j/1")}, std::nullopt, true, "z"},
      {"two running zoom events", {event("y", now, now + 9, "https://zoom.us/j/1"), event("z", now, now + 9, "https://zoom.us/j/2")},
       std::nullopt, true, std::nullopt},
      {"starts in 59 s", {event("s", now + 59000, now + 600000, "https://zoom.us/j/1")}, std::nullopt, true, "s"},
      {"starts in 61 s", {event("s", now + 61000, now + 600000, "https://zoom.us/j/1")}, std::nullopt, true, std::nullopt},
      {"a code that matches nothing falls back", {event("f", now, now + 1, "https://zoom.us/j/1")}, "9", true, "f"},
      {"no link at all", {event("n", now, now + 1, std::nullopt)}, std::nullopt, true, std::nullopt},
      {"no events", {}, "abc-defg-hij", true, std::nullopt},
  };
  for (const Case& c : cases) {
    // The lambda captured `events` by reference, so this assignment has to come before the call.
    events = c.events;
    const auto found = calls::calendar_event_for_call({}, c.code, c.zoom_without_link, source, now);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.want) << c.name;
  }
  // The window reaches 10800000 ms, three hours, to either side of now.
  EXPECT_EQ(asked.front(), (std::pair<std::int64_t, std::int64_t>{now - 10800000, now + 10800000}));
  calendar::Clients nothing_connected;
  EXPECT_FALSE(calls::calendar_event_for_call(nothing_connected, {}, "x", true, now)) << "no calendar source answers yet";
}

TEST(CallPlatforms, EventsForAPlatformOneAtATime) {
  const std::vector<calendar::CalendarEvent> events = {
      event("a", 0, 1, "https://zoom.us/j/1"),  event("b", 0, 1, std::nullopt),
      event("c", 0, 1, "https://zoom.us/my/room"), event("d", 0, 1, "https://meet.google.com/abc-defg-hij"),
      event("e", 0, 1, "zoom.us/j/2"),
  };
  auto collect = [&](CallPlatform p, std::optional<std::string_view> code) {
    std::vector<std::string> out;
    // The position outlives each call, so the next search resumes behind the last hit; a null
    // pointer ends the loop. The returned pointers point into `events`.
    std::size_t pos = 0;
    while (const auto* e = calls::event_for_platform(events, pos, p, code)) out.push_back(e->id);
    return out;
  };
  EXPECT_EQ(collect(CallPlatform::Zoom, std::nullopt), (std::vector<std::string>{"a", "c", "e"}));
  // Passing a code leaves only c, whose link has a room name instead of a number. Both a, which
  // carries 1 itself, and e, which carries 2, are passed over.
  EXPECT_EQ(collect(CallPlatform::Zoom, "1"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(collect(CallPlatform::GoogleMeet, std::nullopt), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(collect(CallPlatform::Teams, std::nullopt).empty());
}

class EventProjects : public MeetingsFixture {};

TEST_F(EventProjects, OccurrencesAndSeriesMapToProjects) {
  // Both rows share the key 'ev@1', so only the kind can tell them apart: the flag false reads the
  // occurrence and gives p1, true reads the series and gives p2.
  ASSERT_TRUE(conn().exec(R"sql(
    INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'One', 1, 1), ('p2', 'Two', 1, 1);
    INSERT INTO project_events (project_id, kind, key) VALUES ('p1', 'occurrence', 'ev@1'), ('p2', 'series', 'ev@1');
  )sql"));
  auto guard = store::db(meetings_db());
  ASSERT_TRUE(guard);
  // The database is reached through the guard, which therefore stays in scope for all three
  // lookups.
  store::MeetingDb& db = *guard->get();
  EXPECT_EQ(*calls::project_for_event(db, false, "ev@1"), "p1");
  EXPECT_EQ(*calls::project_for_event(db, true, "ev@1"), "p2");
  // An unknown key is a successful lookup with an empty answer, not an error; the star unwraps
  // only the outer result.
  EXPECT_EQ(*calls::project_for_event(db, true, "other"), std::nullopt);
}

}  // namespace
}  // namespace vorbellix::meeting::testing
