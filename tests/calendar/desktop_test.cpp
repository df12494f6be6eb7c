/*
 * Follows events from the desktop calendar as they become the program's own records. The first
 * tests check the text helpers that find a meeting link and decode a mailto address. Next,
 * event_from_system turns a store event into a record, with fallbacks where fields are absent. The
 * last test puts a scripted store behind Clients and shows when events_in_window reads it.
 */
#include "calendar/desktop.hpp"

#include <gtest/gtest.h>

#include "calendar/clients.hpp"
#include "calendar/fields.hpp"
#include "calendar/window.hpp"
#include "meeting/calls/platform.hpp"
#include "platform/system_calendar.hpp"

namespace vorbellix::calendar {
namespace {

using platform::SystemEvent;
using platform::SystemParticipant;

class DesktopCalendar : public ::testing::Test {
 protected:
  const LinkRules rules = meeting::calls::calendar_link_rules();
};

TEST_F(DesktopCalendar, TheLinkFinderTakesTheFirstMeetingLinkWithoutTrailingMarks) {
  struct Row {
    std::string text;
    std::optional<std::string> link;
  };
  // Links that match no meeting rule are passed over, so the second row skips the document link.
  // The host is matched without regard to case but the link is returned as written. Closing marks
  // are cut from the end, a no-break space ends a link just as a blank does, and plain http is
  // refused.
  const std::vector<Row> rows = {
      {"Join: (https://zoom.us/j/123456789).", "https://zoom.us/j/123456789"},
      {"see https://example.com/doc then HTTPS://Meet.Google.com/abc-defg-hij!", "HTTPS://Meet.Google.com/abc-defg-hij"},
      {"<https://teams.microsoft.com/l/meetup-join/x>", "https://teams.microsoft.com/l/meetup-join/x"},
      {"\"https://zoom.us/j/1\"", "https://zoom.us/j/1"},
      {"http://zoom.us/j/1 is not secure", std::nullopt},
      {"no link at all", std::nullopt},
      {"https://", std::nullopt},
      {"tab\thttps://zoom.us/j/42\u00a0more", "https://zoom.us/j/42"},
  };
  for (const auto& r : rows) EXPECT_EQ(fields::conference_url(r.text, rules), r.link) << r.text;
}

TEST_F(DesktopCalendar, MailtoAddresses) {
  struct Row {
    std::string text;
    std::optional<std::string> address;
  };
  // Percent escapes are decoded, so %40 becomes @, while the letter case is kept. Whatever follows
  // the question mark is cut off and outer spaces are trimmed. Nothing left after that means no
  // address.
  const std::vector<Row> rows = {
      {"mailto:Ann%40Example.COM", "Ann@Example.COM"}, {"MAILTO: bo@x.org ?subject=hi", "bo@x.org"},
      {"mailto:", std::nullopt},                       {"mailto:?cc=x", std::nullopt},
      {"mailto:   ", std::nullopt},                    {"https://x.org", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(fields::email_from_mailto(r.text), r.address) << r.text;
}

SystemEvent base_event() {
  SystemEvent e;
  e.external_id = "uid-1";
  e.event_id = "ev-1";
  e.item_id = "item-1";
  // The store counts in seconds with fractions. The extra 0.4 ms here must vanish from the
  // millisecond value, while the half second on the end must survive as 500 ms.
  e.start_s = 1740819600.0004;
  e.end_s = 1740823200.5;
  e.title = "Planning";
  e.calendar = platform::SystemCalendarInfo{"cal-1", "Work", "Personal", platform::CalendarRgb{0.2, 0.4, 0.6}};
  return e;
}

TEST_F(DesktopCalendar, AnOccurrenceBecomesARecordByTheStoresFields) {
  SystemEvent e = base_event();
  e.location = "   ";
  e.notes = "Agenda\nhttps://zoom.us/j/987654321).";
  e.has_recurrence_rules = true;
  e.organizer = SystemParticipant{"Olga", "mailto:olga@x.org", false, 2};
  // The four entries cover a guest without a name, the user, the same guest again with other
  // letter case, and someone with neither name nor usable address.
  e.attendees = {
      SystemParticipant{std::nullopt, "mailto:Sam%40X.org", false, 1},
      SystemParticipant{"Me", "mailto:me@x.org", true, 4},
      SystemParticipant{"Sam again", "MAILTO:sam%40x.org", false, 2},
      SystemParticipant{"  ", "urn:nobody", false, 0},
  };
  const CalendarEvent c = event_from_system(e, rules);
  // The start is part of the id, which tells occurrences of one event apart.
  EXPECT_EQ(c.id, "uid-1@1740819600000");
  EXPECT_EQ(c.start_ms, 1740819600000);
  EXPECT_EQ(c.end_ms, 1740823200500);
  EXPECT_EQ(c.series_key, "macos:uid-1");
  EXPECT_EQ(c.location, std::nullopt);
  EXPECT_EQ(c.conference_url, "https://zoom.us/j/987654321");
  EXPECT_EQ(c.calendar, "Work");
  EXPECT_EQ(c.account, "Personal");
  EXPECT_EQ(c.calendar_id, "macos:cal-1");
  // Each part is scaled by 255: 0.2 gives 51, or 33 in hex, 0.4 gives 66 and 0.6 gives 99.
  EXPECT_EQ(c.color, "#336699");
  EXPECT_EQ(c.source, "macos");
  EXPECT_TRUE(c.recurring);
  // The organizer comes first and the user is left out. Sam has no name in the first entry, so the
  // decoded address stands in for it, and the second Sam is dropped as a duplicate.
  EXPECT_EQ(c.attendees, (std::vector<std::string>{"Olga", "Sam@X.org"}));
  // Addresses are lowercased here, unlike in the list of names above, which is what lets the two
  // Sams match.
  EXPECT_EQ(c.attendee_emails, (std::vector<std::string>{"olga@x.org", "sam@x.org"}));
  EXPECT_EQ(c.self_status, "tentative");
}

TEST_F(DesktopCalendar, KeysSelfStatusAndColoursFollowTheirFallbacks) {
  SystemEvent e = base_event();
  e.external_id = "";
  EXPECT_EQ(event_from_system(e, rules).series_key, "macos:ev-1");
  // The steps build on each other: with external_id already cleared, dropping event_id leaves
  // item_id as the last source of the key.
  e.event_id.reset();
  EXPECT_EQ(event_from_system(e, rules).id, "item-1@1740819600000");

  struct Row {
    std::string name;
    std::optional<SystemParticipant> organizer;
    std::vector<SystemParticipant> attendees;
    std::optional<std::string> status;
  };
  // The user's own attendee entry decides first. Status 6 has no meaning there, so the answer
  // falls to the organizer entry, which counts as accepted when it is the user, even with status
  // 0. An organizer who is someone else gives no status.
  const std::vector<Row> rows = {
      {"organizer is me", SystemParticipant{"Me", "mailto:me@x", true, 0}, {}, "accepted"},
      {"declined", std::nullopt, {SystemParticipant{"Me", "mailto:me@x", true, 3}}, "declined"},
      {"odd status falls to organizer", SystemParticipant{"Me", "mailto:me@x", true, 0},
       {SystemParticipant{"Me", "mailto:me@x", true, 6}}, "accepted"},
      {"not mine", SystemParticipant{"O", "mailto:o@x", false, 2}, {}, std::nullopt},
  };
  for (const auto& r : rows) {
    e.organizer = r.organizer;
    e.attendees = r.attendees;
    EXPECT_EQ(event_from_system(e, rules).self_status, r.status) << r.name;
  }

  platform::SystemCalendarInfo cal{"c", "t", std::nullopt, platform::CalendarRgb{-0.5, 1.7, 0.5}};
  // Parts outside 0 to 1 are clamped, so -0.5 gives 00 and 1.7 gives ff. The middle value, 0.5 ×
  // 255 = 127.5, rounds up to 128, or 80 in hex.
  EXPECT_EQ(calendar_color_hex(cal), "#00ff80");
  EXPECT_EQ(source_title(cal), "");
  cal.color.reset();
  EXPECT_EQ(calendar_color_hex(cal), std::nullopt);
  // An event without a calendar still converts, with a blank calendar id and no colour.
  e.calendar.reset();
  const auto bare = event_from_system(e, rules);
  EXPECT_EQ(bare.calendar_id, "");
  EXPECT_EQ(bare.color, std::nullopt);
}

TEST_F(DesktopCalendar, OccurrencesOfARecurringEventShareTheirSeries) {
  SystemEvent a = base_event();
  a.has_recurrence_rules = true;
  SystemEvent b = a;
  // One day later in seconds, with every identifier unchanged, so the start alone makes the ids
  // differ.
  b.start_s += 86400;
  b.end_s += 86400;
  const auto ca = event_from_system(a, rules);
  const auto cb = event_from_system(b, rules);
  EXPECT_EQ(ca.series_key, cb.series_key);
  EXPECT_NE(ca.id, cb.id);
}

TEST_F(DesktopCalendar, TheWindowReadsTheStoreOnlyWhenOnAndGranted) {
  auto store = std::make_shared<platform::headless::ScriptedCalendar>();
  store->set_events({base_event()});
  // The clients share the store with the test, so the status changes below take effect without
  // making new clients.
  Clients clients({}, {}, store, rules);
  settings::Notetaker n;
  n.calendar = true;
  const std::int64_t from = 1740819000000, to = 1740830000000;
  store->set_status(AccessState::Denied);
  EXPECT_TRUE(events_in_window(clients, n, from, to).empty());
  store->set_status(AccessState::Granted);
  ASSERT_EQ(events_in_window(clients, n, from, to).size(), 1u);
  EXPECT_TRUE(events_in_window(clients, n, to, from).empty());
  n.calendar = false;
  EXPECT_TRUE(events_in_window(clients, n, from, to).empty());
  n.calendar = true;
  n.hidden_calendars = {"macos:cal-1"};
  EXPECT_TRUE(events_in_window(clients, n, from, to).empty());
  // Five queries were made and two read events, so the other three must have come back empty
  // without asking the store for any.
  EXPECT_EQ(store->event_reads(), 2);
}

}  // namespace
}  // namespace vorbellix::calendar
