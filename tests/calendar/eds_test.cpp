// A real Evolution Data Server under a private D-Bus session (ctest runs this suite through
// dbus-run-session; elsewhere it is skipped): a local calendar with a colour and a daily meeting
// with attendees, read back through the desktop store and converted.
#include <libecal/libecal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "calendar/access.hpp"
#include "calendar/desktop.hpp"
#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "meeting/calls/platform.hpp"
#include "meeting/commands/calendar_commands.hpp"
#include "platform/linux/eds_calendar.hpp"

namespace vorbellix::calendar {
namespace {

// Three half-hour occurrences come out of this, at 09:00Z on 3, 4 and 5 March. The organizer has
// no ATTENDEE line, and the last attendee's address differs from the identity's only in letter
// case; the checks on people further down depend on both.
constexpr const char* kMeeting =
    "BEGIN:VEVENT\r\n"
    "UID:weekly-sync@test\r\n"
    "DTSTAMP:20250301T000000Z\r\n"
    "DTSTART:20250303T090000Z\r\n"
    "DTEND:20250303T093000Z\r\n"
    "RRULE:FREQ=DAILY;COUNT=3\r\n"
    "SUMMARY:Weekly sync\r\n"
    "LOCATION:https://zoom.us/j/123456789\r\n"
    "ORGANIZER;CN=Olga:mailto:olga@example.com\r\n"
    "ATTENDEE;CN=Sam;PARTSTAT=ACCEPTED:mailto:sam@example.com\r\n"
    "ATTENDEE;CN=Me;PARTSTAT=TENTATIVE:mailto:Me@Example.com\r\n"
    "END:VEVENT\r\n";

// ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper, not the
// test that called it. A source made with e_source_new exists only in memory until it is committed
// here.
void commit(ESourceRegistry* registry, ESource* source) {
  GError* err = nullptr;
  ASSERT_TRUE(e_source_registry_commit_source_sync(registry, source, nullptr, &err)) << (err ? err->message : "");
}

TEST(EdsCalendarReal, ARecurringMeetingWithAttendeesAndAColour) {
  if (!std::getenv("VX_EDS_SESSION")) GTEST_SKIP() << "runs under dbus-run-session (ctest)";
  const LinkRules rules = meeting::calls::calendar_link_rules();
  testing::TempHome home;
  GError* err = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &err);
  ASSERT_NE(registry, nullptr) << (err ? err->message : "");

  ESource* identity = e_source_new(nullptr, nullptr, &err);
  e_source_set_display_name(identity, "Me");
  e_source_mail_identity_set_address(
      static_cast<ESourceMailIdentity*>(e_source_get_extension(identity, E_SOURCE_EXTENSION_MAIL_IDENTITY)),
      "me@example.com");
  commit(registry, identity);

  ESource* source = e_source_new(nullptr, nullptr, &err);
  e_source_set_display_name(source, "Team");
  e_source_set_parent(source, "local-stub");
  // The calendar extension is both a backend and a selectable source, so one pointer takes the
  // backend name and the colour. Both are set before the commit, which hands them to the server.
  auto* ext = e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR);
  e_source_backend_set_backend_name(static_cast<ESourceBackend*>(ext), "local");
  e_source_selectable_set_color(static_cast<ESourceSelectable*>(ext), "#3366cc");
  commit(registry, source);

  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), nullptr,
                                              &err);
  ASSERT_NE(client, nullptr) << (err ? err->message : "");
  ICalComponent* comp = i_cal_component_new_from_string(kMeeting);
  gchar* uid = nullptr;
  ASSERT_TRUE(e_cal_client_create_object_sync(E_CAL_CLIENT(client), comp, E_CAL_OPERATION_FLAG_NONE, &uid, nullptr,
                                              &err))
      << (err ? err->message : "");
  g_free(uid);
  g_object_unref(comp);
  g_object_unref(client);

  const auto store = platform::linux_impl::eds_calendar();
  EXPECT_EQ(store->status(), platform::CalendarAccess::Granted);
  std::vector<platform::SystemEvent> found;
  (void)vorbellix::testing::poll_until(std::chrono::seconds(30), [&] {
    // The range covers four whole UTC days, so all three occurrences fit. The read is repeated
    // every 100 ms for up to 30 seconds because a new calendar may take a while to show up; the
    // poll's own result is dropped and the size check after it decides.
    found = store->events(1740960000000, 1741305600000);  // 2025-03-03 to 2025-03-07
    return found.size() >= 3;
  }, std::chrono::milliseconds(100));
  ASSERT_EQ(found.size(), 3u);
  std::vector<CalendarEvent> events;
  for (const auto& e : found) events.push_back(event_from_system(e, rules));
  std::ranges::sort(events, {}, &CalendarEvent::start_ms);
  // This is 32,400,000 ms, or nine hours, past the start of the range: 09:00Z on 3 March. An
  // occurrence's id is the UID, an @ and this start, so ids differ within a series while
  // series_key stays the same.
  EXPECT_EQ(events[0].start_ms, 1740992400000);
  EXPECT_EQ(events[1].start_ms - events[0].start_ms, 86'400'000);
  EXPECT_EQ(events[0].id, "weekly-sync@test@1740992400000");
  EXPECT_EQ(events[0].series_key, events[2].series_key);
  EXPECT_NE(events[0].id, events[1].id);
  EXPECT_TRUE(events[0].recurring);
  EXPECT_EQ(events[0].title, "Weekly sync");
  EXPECT_EQ(events[0].calendar, "Team");
  EXPECT_FALSE(events[0].account.empty());
  EXPECT_EQ(events[0].color, "#3366cc");
  EXPECT_EQ(events[0].conference_url, "https://zoom.us/j/123456789");
  // Olga comes first although only the ORGANIZER line names her, and both lists keep the same
  // order.
  EXPECT_EQ(events[0].attendees, (std::vector<std::string>{"Olga", "Sam"}));
  EXPECT_EQ(events[0].attendee_emails, (std::vector<std::string>{"olga@example.com", "sam@example.com"}));
  EXPECT_EQ(events[0].self_status, "tentative");
  const auto calendars = store->calendars();
  EXPECT_TRUE(std::ranges::any_of(calendars, [](const auto& c) { return c.title == "Team"; }));

  // The calendar commands read the same store: access, the coming meetings and the calendar list.
  Clients clients({}, {}, store, rules, std::make_shared<core::FixedOffsetZone>(std::chrono::seconds(0)));
  EXPECT_EQ(request_access(*store), true);
  settings::Settings s;
  s.notetaker.calendar = true;
  meeting::store::MeetingDbCell meetings{"meetings database"};
  // At this moment the three occurrences lie 1, 25 and 49 hours ahead. Two come back, so the span
  // that is looked at ends after the second and before the third.
  const auto coming = nlohmann::json::parse(
      meeting::commands::calendar_events_json(clients, meetings, s.notetaker, std::nullopt, 1740988800000));  // 08:00Z
  ASSERT_EQ(coming.size(), 2u);
  EXPECT_EQ(coming[0]["title"], "Weekly sync");
  EXPECT_EQ(coming[0]["conference_url"], "https://zoom.us/j/123456789");
  const auto team = std::ranges::find_if(calendars, [](const auto& c) { return c.title == "Team"; });
  ASSERT_NE(team, calendars.end());
  // Ids from the system store carry the macos: prefix on Linux too, so a calendar is hidden only
  // when it is named with it.
  s.notetaker.hidden_calendars = {"macos:" + team->id};
  const auto listed = meeting::commands::calendar_sources_json(clients, s, false, {});
  // Starts as false so that a list without the Team calendar fails the check too.
  bool team_hidden = false;
  for (const auto& c : listed["calendars"])
    if (c["id"] == "macos:" + team->id) team_hidden = c["hidden"].get<bool>();
  EXPECT_TRUE(team_hidden);

  g_object_unref(source);
  g_object_unref(identity);
  g_object_unref(registry);
}

}  // namespace
}  // namespace vorbellix::calendar
