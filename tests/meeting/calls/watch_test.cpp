/*
 * Drives the meeting reminders with fakes in place of the calendars, clock, settings, access
 * prompt and reminder card. A Loop holds the fakes' state and records what was asked and sent, and
 * its services() binds callbacks to those fields. The callbacks read the fields when they are
 * called, so a test can change the time, settings or events between passes. Single rounds go
 * through Reminders::pass(), while remind() covers the access question at the start and the
 * sleeping loop.
 */
#include "meeting/calls/watch.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace vorbellix::meeting::calls::watch {
namespace {

using core::json::OrderedJson;
constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

// The defaults describe a timed event without an answer from the user and without a link to join.
ReminderEvent event(std::string id, std::int64_t start_ms, bool all_day = false,
                    std::optional<std::string> self_status = std::nullopt, bool joinable = false) {
  ReminderEvent e{std::move(id), start_ms, all_day, std::move(self_status), joinable, OrderedJson::object()};
  e.json["id"] = e.id;
  // The markup is there to show that the title reaches the payload unchanged.
  e.json["title"] = "<b>Standup</b>";
  return e;
}

// Fake calendars, clock and bar around one reminder loop.
struct Loop {
  // A lead time of 300 s and one Google calendar are enough for a pass to read events; tests that
  // want silence take one of them away.
  settings::Settings settings = [] {
    settings::Settings s;
    s.notetaker.remind_seconds = 300;
    s.notetaker.google_calendars = {"me@example.com"};
    return s;
  }();
  std::string access = "NotDetermined";
  std::expected<bool, std::string> access_answer = true;
  int access_requests = 0;
  std::vector<ReminderEvent> calendar;
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  bool meeting = false;
  std::int64_t now = kNow;
  std::vector<std::string> sent;
  int cards = 0;

  // The callbacks hold a pointer to this Loop, so it must stay in place for as long as the
  // services or a Reminders built from them are in use.
  ReminderServices services() {
    ReminderServices s;
    s.settings = [this] { return settings; };
    s.access = [this] { return access; };
    s.request_access = [this] {
      ++access_requests;
      return access_answer;
    };
    // The whole calendar is returned whatever window was asked for, so an event outside the lead
    // time has to be dropped by Reminders itself.
    s.events = [this](const settings::Notetaker&, std::int64_t from, std::int64_t to) {
      windows.emplace_back(from, to);
      return calendar;
    };
    s.meeting_running = [this] { return meeting; };
    s.send_reminder = [this](const OrderedJson& payload) { sent.push_back(payload.dump()); };
    s.open_card = [this] { ++cards; };
    s.now_ms = [this] { return now; };
    // False ends the loop. As remind() sleeps before each pass, this default lets it do its work
    // at the start and return without a single pass.
    s.sleep = [](std::chrono::milliseconds) { return false; };
    return s;
  }
};

TEST(Reminders, EventsAreRemindedInsideTheLeadTimeAndOnlyOnce) {
  struct Row {
    std::string name;
    ReminderEvent event;
    std::optional<std::int64_t> starts_in_s;  // none: no reminder
  };
  // Times are cut to whole seconds towards zero before they are compared with the 300 s lead. So
  // 300'999 ms counts as 300 and is reminded, while 301'000 ms counts as 301 and is not. Behind
  // the start, -119'999 ms becomes -119 and still passes, but -120 is too late. Half a second
  // either way gives 0. Declined and all-day events are left out; a tentative answer is not.
  const std::vector<Row> rows = {
      {"290 s away", event("a", kNow + 290'000), 290},
      {"300 s away, the lead time itself", event("b", kNow + 300'999), 300},
      {"301 s away", event("c", kNow + 301'000), std::nullopt},
      {"310 s away", event("d", kNow + 310'000), std::nullopt},
      {"started 100 s ago", event("e", kNow - 100'000), -100},
      {"started 119.999 s ago", event("f", kNow - 119'999), -119},
      {"started 120 s ago", event("g", kNow - 120'000), std::nullopt},
      {"starting now", event("h", kNow), 0},
      {"half a second away", event("i", kNow + 500), 0},
      {"half a second ago", event("j", kNow - 500), 0},
      {"declined", event("k", kNow + 60'000, false, "declined"), std::nullopt},
      {"tentative", event("l", kNow + 60'000, false, "tentative"), 60},
      {"all day", event("m", kNow + 60'000, true), std::nullopt},
  };
  for (const auto& r : rows) {
    Loop loop;
    loop.calendar = {r.event};
    Reminders reminders(loop.services());
    reminders.pass();
    // The second pass sees the same event at the same time, so a repeated reminder would show up
    // as a second entry in `sent`.
    reminders.pass();
    if (!r.starts_in_s) {
      EXPECT_EQ(loop.sent, std::vector<std::string>{}) << r.name;
      EXPECT_EQ(loop.cards, 0) << r.name;
      continue;
    }
    // The payload is compared as text, which fixes the key order too: event first, then
    // starts_in_s.
    EXPECT_EQ(loop.sent, std::vector<std::string>{"{\"event\":{\"id\":\"" + r.event.id +
                                                   "\",\"title\":\"<b>Standup</b>\"},\"starts_in_s\":" +
                                                   std::to_string(*r.starts_in_s) + "}"})
        << r.name;
    EXPECT_EQ(loop.cards, 1) << r.name;
  }
}

TEST(Reminders, TheWindowReachesBackAQuarterHourAndAheadTheLeadTimeAndAMinute) {
  Loop loop;
  Reminders reminders(loop.services());
  reminders.pass();
  ASSERT_EQ(loop.windows.size(), 1u);
  EXPECT_EQ(loop.windows[0], std::make_pair(kNow - 900'000, kNow + 300'000 + 60'000));
}

TEST(Reminders, AnEventIsRemindedOncePerRunEvenWhenItMoves) {
  Loop loop;
  // At the first pass a is 400 s away, beyond the lead time, and b is 200 s away, so only b is
  // reminded.
  loop.calendar = {event("a", kNow + 400'000, false, std::nullopt, true), event("b", kNow + 200'000)};
  core::log::Capture log;
  Reminders reminders(loop.services());
  reminders.pass();
  EXPECT_EQ(loop.sent.size(), 1u);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "reminder: a meeting starts in 200 s (no link)"));
  loop.now += 150'000;
  // After 150 s have gone by, b is 200 + 60 - 150 = 110 s away. That is inside the lead time, yet
  // b stays silent, because a new start time does not make it a new event. Only a, now 250 s away,
  // is sent.
  loop.calendar[1].start_ms += 60'000;  // b moved later
  reminders.pass();
  ASSERT_EQ(loop.sent.size(), 2u);
  EXPECT_NE(loop.sent[1].find("\"id\":\"a\""), std::string::npos);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "reminder: a meeting starts in 250 s (joinable)"));
  // A fresh loop (the next start of the application) reminds again.
  Reminders after_restart(loop.services());
  // What was reminded is remembered by the Reminders object alone. The new one sends both a and b,
  // which takes the count from 2 to 4.
  after_restart.pass();
  EXPECT_EQ(loop.sent.size(), 4u);
}

TEST(Reminders, NothingIsReadWithoutASourceALeadTimeOrDuringAMeeting) {
  struct Row {
    std::string name;
    std::function<void(Loop&)> arrange;
    bool reads;
  };
  // A pass needs a lead time, no running meeting and at least one source. The desktop calendar is
  // a source only when it is both switched on and granted; either one alone reads nothing.
  const std::vector<Row> rows = {
      {"a Google calendar", [](Loop&) {}, true},
      {"an Outlook calendar only", [](Loop& l) {
         l.settings.notetaker.google_calendars.clear();
         l.settings.notetaker.outlook_calendars = {"me@outlook.com"};
       }, true},
      {"the desktop calendar granted", [](Loop& l) {
         l.settings.notetaker.google_calendars.clear();
         l.settings.notetaker.calendar = true;
         l.access = "Granted";
       }, true},
      {"the desktop calendar on but denied", [](Loop& l) {
         l.settings.notetaker.google_calendars.clear();
         l.settings.notetaker.calendar = true;
         l.access = "Denied";
       }, false},
      {"granted but the desktop calendar off", [](Loop& l) {
         l.settings.notetaker.google_calendars.clear();
         l.access = "Granted";
       }, false},
      {"reminders off", [](Loop& l) { l.settings.notetaker.remind_seconds.reset(); }, false},
      {"a meeting being recorded", [](Loop& l) { l.meeting = true; }, false},
  };
  for (const auto& r : rows) {
    Loop loop;
    r.arrange(loop);
    // Ten seconds away is well inside the lead time, so any pass that reads the calendar must also
    // send.
    loop.calendar = {event("a", kNow + 10'000)};
    Reminders reminders(loop.services());
    reminders.pass();
    // Counting the windows shows that the calendars were not even asked, which an empty `sent`
    // alone would not prove.
    EXPECT_EQ(loop.windows.size(), r.reads ? 1u : 0u) << r.name;
    EXPECT_EQ(loop.sent.size(), r.reads ? 1u : 0u) << r.name;
  }
}

TEST(Reminders, TheStateLineIsLoggedOncePerChange) {
  Loop loop;
  loop.settings.notetaker.remind_seconds.reset();
  loop.settings.notetaker.google_calendars.clear();
  core::log::Capture log;
  Reminders reminders(loop.services());
  reminders.pass();
  loop.settings.notetaker.remind_seconds = 600;
  reminders.pass();
  // Nothing has changed since the last pass, so no line may be added. The five passes of this test
  // leave three lines.
  reminders.pass();
  loop.settings.notetaker.google_calendars = {"a@example.com", "b@example.com"};
  loop.settings.notetaker.calendar = true;
  loop.access = "Granted";
  reminders.pass();
  reminders.pass();
  std::vector<std::string> lines;
  // Other messages may be logged under the same target, so the prefix picks out the state lines.
  for (const auto& r : log.of("vorbellix_lib::meeting::watch"))
    if (r.message.starts_with("reminders: ")) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "reminders: off; desktop calendar off (NotDetermined); 0 Google calendar(s)",
                       "reminders: 600 s before; desktop calendar off (NotDetermined); 0 Google calendar(s)",
                       "reminders: 600 s before; desktop calendar on (Granted); 2 Google calendar(s)",
                   }));
}

TEST(Reminders, AccessIsAskedOnceAtTheStartWhenTheDesktopCalendarIsOnAndUndecided) {
  struct Row {
    std::string name;
    bool calendar;
    std::string access;
    std::expected<bool, std::string> answer;
    std::optional<std::pair<core::log::Level, std::string>> logged;
  };
  // An empty `logged` also means that access must not be requested. A refusal is an ordinary
  // answer and logged as Info; only a request that failed is a warning.
  const std::vector<Row> rows = {
      {"granted", true, "NotDetermined", true, std::make_pair(core::log::Level::Info, "calendar access granted")},
      {"refused", true, "NotDetermined", false, std::make_pair(core::log::Level::Info, "calendar access refused")},
      {"dropped", true, "NotDetermined", std::unexpected(std::string("the store dropped it")),
       std::make_pair(core::log::Level::Warn, "calendar access request failed: the store dropped it")},
      {"the desktop calendar off", false, "NotDetermined", true, std::nullopt},
      {"decided already", true, "Denied", true, std::nullopt},
  };
  for (const auto& r : rows) {
    Loop loop;
    loop.settings.notetaker.calendar = r.calendar;
    loop.access = r.access;
    loop.access_answer = r.answer;
    core::log::Capture log;
    remind(loop.services());
    EXPECT_EQ(loop.access_requests, r.logged ? 1 : 0) << r.name;
    if (r.logged) {
      EXPECT_TRUE(log.contains(core::log::Level::Info, "calendar access not determined: asking")) << r.name;
      EXPECT_TRUE(log.contains(r.logged->first, r.logged->second)) << r.name;
    }
  }
}

TEST(Reminders, TheLoopPassesAfterEachSleepUntilToldToEnd) {
  Loop loop;
  loop.calendar = {event("a", kNow + 10'000)};
  auto s = loop.services();
  std::vector<std::int64_t> slept;
  // Three sleeps but two passes: the third sleep answers false, and the loop ends without another
  // pass. The event is in reach both times and is still sent once.
  s.sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(d.count());
    return slept.size() < 3;
  };
  remind(s);
  EXPECT_EQ(slept, (std::vector<std::int64_t>{15'000, 15'000, 15'000}));
  EXPECT_EQ(loop.windows.size(), 2u);
  EXPECT_EQ(loop.sent.size(), 1u);
}

}  // namespace
}  // namespace vorbellix::meeting::calls::watch
