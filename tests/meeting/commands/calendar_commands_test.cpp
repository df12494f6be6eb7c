/*
 * Tests the JSON answers that list calendar events and calendars, and the rule that updates the
 * list of hidden calendars. The fixture writes events and sources straight into the account caches
 * of its Clients object, and the commands answer from there. Projects are looked up in the
 * fixture's database. LocalTz switches the process's TZ variable so that local midnight can be
 * tested in several zones; a Clients object has to be given that zone when it is built.
 */
#include "meeting/commands/calendar_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "calendar/clients.hpp"
#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "meeting/fixture.hpp"

namespace vorbellix::meeting::commands {
namespace {

using core::json::Json;
using testing::kNowMs;  // 2025-03-15T12:00:00Z

// TZ for the life of the object, and the system's zone as it reads it.
class LocalTz {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The zone
  // is created last, because it has to read the new TZ.
  explicit LocalTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    zone_ = std::make_shared<core::SystemTimeZone>();
  }
  // TZ belongs to the whole process, so it is put back for later tests, and tzset makes the C
  // library read it again. Objects that overlap must end in reverse order, or the wrong value is
  // restored.
  ~LocalTz() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  const std::shared_ptr<const core::TimeZone>& zone() const { return zone_; }

 private:
  // Empty when TZ was not set at all, which differs from being set to an empty string.
  std::optional<std::string> saved_;
  std::shared_ptr<const core::TimeZone> zone_;
};

// The id carries the start time and so names one occurrence, while series_key is the same for
// every start. The project test below uses both forms as keys.
calendar::CalendarEvent event(const std::string& id, std::int64_t start_ms, std::int64_t end_ms) {
  calendar::CalendarEvent e;
  e.id = "outlook:" + id + "@" + std::to_string(start_ms);
  e.title = "Meeting " + id;
  e.start_ms = start_ms;
  e.end_ms = end_ms;
  e.source = "outlook";
  e.account = "ann@x";
  e.calendar_id = "outlook:ann@x:cal-1";
  e.series_key = "outlook:ann@x:series-" + id;
  return e;
}

class CalendarCommands : public testing::MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    notetaker.outlook_calendars = {"ann@x"};
  }

  // Stores the events under ann@x, the account that SetUp selects, in a window of ten days to
  // either side of kNowMs. They are keyed by id, so a repeated id keeps the last event. The cache
  // lives inside `clients`: call this after replacing that object, or the events are lost with the
  // old one.
  void cache_events(const std::vector<calendar::CalendarEvent>& events) {
    calendar::outlook::AccountCache cache;
    auto& d = cache.deltas["cal-1"];
    d.window_start_ms = kNowMs - 10 * testing::kDayMs;
    d.window_end_ms = kNowMs + 10 * testing::kDayMs;
    for (const auto& e : events) d.events[e.id] = e;
    calendar::delta::store_account(clients->outlook.accounts, "ann@x", std::move(cache));
  }

  std::vector<std::string> ids(const std::string& answer) {
    std::vector<std::string> out;
    for (const auto& e : Json::parse(answer)) out.push_back(e["id"].get<std::string>());
    return out;
  }

  // ASSERT_TRUE leaves only this helper. After a failed statement the test is marked as failed but
  // its body runs on.
  void sql(const std::string& statement) {
    auto ok = db::execute(conn(), statement, {});
    ASSERT_TRUE(ok) << ok.error().message();
  }

  settings::Notetaker notetaker;
  std::unique_ptr<calendar::Clients> clients = std::make_unique<calendar::Clients>();
};

TEST_F(CalendarCommands, TheWindowBeginsAtLocalMidnight) {
  struct Row {
    const char* tz;
    std::int64_t now_ms;
    std::int64_t start_ms;
  };
  // POSIX zone strings count westwards, so "<+09>-9" is nine hours ahead of UTC. Where midnight is
  // missing or happens twice, the wanted start is now itself, as the equal numbers in those rows
  // show. On the day after the autumn change midnight is ordinary again: 1762142400000 is 04:00Z
  // on 3 November.
  const Row rows[] = {
      {"UTC", kNowMs, 1741996800000},                          // 2025-03-15T00:00:00Z
      {"<+09>-9", kNowMs, 1741964400000},                      // 15:00Z of the 14th
      {"EST5EDT,M3.2.0,M11.1.0", kNowMs, 1742011200000},                   // 04:00Z: EDT began on the 9th
      // Clocks go forward at 00:00 on 9 March 2025: that midnight never happens.
      {"AST4ADT,M3.2.0/0,M11.1.0/1", 1741528800000, 1741528800000},
      // And back from 01:00 to 00:00 on 2 November 2025: midnight happens twice.
      {"AST4ADT,M3.2.0/0,M11.1.0/1", 1762088400000, 1762088400000},
      {"AST4ADT,M3.2.0/0,M11.1.0/1", 1762174800000, 1762142400000},
  };
  for (const auto& r : rows) {
    LocalTz tz(r.tz);
    EXPECT_EQ(window_start_ms(r.now_ms, *tz.zone()), r.start_ms) << r.tz << " at " << r.now_ms;
  }
}

TEST_F(CalendarCommands, EventsFromMidnightToTheHoursAheadWithTheirProjects) {
  LocalTz tz("<+01>-1");  // 10:00 local is 09:00Z
  clients = std::make_unique<calendar::Clients>(calendar::google::Context{}, calendar::outlook::Context{}, nullptr,
                                                calendar::LinkRules{}, tz.zone());
  const std::int64_t now = 1742029200000;  // 2025-03-15T09:00:00Z, 10:00 local
  const std::int64_t hour = 3'600'000;
  // 23:00Z on the 14th, the local midnight at which the window begins.
  const std::int64_t midnight = now - 10 * hour;
  // "early" is over but began after midnight, so it stays. Without a number of hours the window
  // runs 48 hours ahead and its end is excluded: a start at 47 hours is listed, one at exactly 48
  // is not.
  cache_events({event("yesterday", midnight - 2 * hour, midnight - hour), event("early", now - 3 * hour, now - 2 * hour),
                event("soon", now + hour, now + 2 * hour), event("in two days", now + 47 * hour, now + 48 * hour),
                event("too late", now + 48 * hour, now + 49 * hour)});
  EXPECT_EQ(ids(calendar_events_json(*clients, meetings_db(), notetaker, std::nullopt, now)),
            (std::vector<std::string>{"outlook:early@" + std::to_string(now - 3 * hour), "outlook:soon@" + std::to_string(now + hour),
                                      "outlook:in two days@" + std::to_string(now + 47 * hour)}));
  // Zero hours ahead ends the window at now, which leaves only "early".
  EXPECT_EQ(ids(calendar_events_json(*clients, meetings_db(), notetaker, 0u, now)).size(), 1u);

  sql("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p-occ', 'A', 0, 0), ('p-ser', 'B', 0, 0),"
      " ('p-note', 'C', 0, 0)");
  // An occurrence is linked by the event's id and a series by its series_key. The third event gets
  // its project from the meeting note inserted below, so each route is tried once.
  sql("INSERT INTO project_events (project_id, kind, key) VALUES ('p-occ', 'occurrence', 'outlook:early@" +
      std::to_string(now - 3 * hour) + "'), ('p-ser', 'series', 'outlook:ann@x:series-soon')");
  sql("INSERT INTO meetings (id, started_at, status, calendar_event_id, project_id) VALUES ('m1', 1, 'ready', "
      "'outlook:in two days@" + std::to_string(now + 47 * hour) + "', 'p-note')");
  auto answer = Json::parse(calendar_events_json(*clients, meetings_db(), notetaker, std::nullopt, now));
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["project_id"], "p-occ");
  EXPECT_EQ(answer[0]["project_via"], "occurrence");
  EXPECT_EQ(answer[1]["project_id"], "p-ser");
  EXPECT_EQ(answer[1]["project_via"], "series");
  EXPECT_EQ(answer[2]["project_id"], "p-note");
  EXPECT_EQ(answer[2]["project_via"], "note");

  // A lookup that fails leaves every event without a project, and the events still come.
  sql("DROP TABLE project_events");
  answer = Json::parse(calendar_events_json(*clients, meetings_db(), notetaker, std::nullopt, now));
  ASSERT_EQ(answer.size(), 3u);
  // This includes the event whose project comes from a note, although the meetings table is still
  // there: one failed lookup drops the projects of all events.
  for (const auto& e : answer) EXPECT_TRUE(e["project_id"].is_null());
}

TEST_F(CalendarCommands, SourcesAfterFailuresAndHiding) {
  auto store = std::make_shared<vorbellix::platform::headless::ScriptedCalendar>();
  store->set_status(vorbellix::platform::CalendarAccess::Granted);
  // Colour parts run from 0 to 1, so red 1 becomes "#ff0000" in the answer. The calendar with an
  // empty id must not be listed.
  store->set_calendars({{"home", "Home", "On this computer", vorbellix::platform::CalendarRgb{1, 0, 0}}, {"", "No id", {}, {}}});
  clients = std::make_unique<calendar::Clients>(calendar::google::Context{}, calendar::outlook::Context{}, store);

  calendar::outlook::AccountCache outlook;
  outlook.sources = {{"outlook:ann@x:cal-1", "Work", "outlook", "ann@x", "#a1b2c3", true}};
  // An account in error still lists the calendars it has cached; the message is added under
  // "errors" with the account's name.
  outlook.last_error = "Microsoft access has expired — connect again (x)";
  calendar::delta::store_account(clients->outlook.accounts, "ann@x", std::move(outlook));
  calendar::google::AccountCache google;
  google.sources = {{"google:g@x:g@x", "Me", "google", "g@x", std::nullopt, false}};
  calendar::delta::store_account(clients->google.accounts, "g@x", std::move(google));

  settings::Settings s;
  s.notetaker = notetaker;
  s.notetaker.calendar = true;
  // unknown@x has nothing in the cache and adds neither a calendar nor an error.
  s.notetaker.google_calendars = {"g@x", "unknown@x"};
  // The "hidden" flag in the answer follows this list, and an id that matches no calendar has no
  // effect.
  s.notetaker.hidden_calendars = {"google:g@x:g@x", "macos:home", "no-such-calendar"};
  int fresh_refreshes = 0;
  SourcesServices svc{.refresh_fresh = [&](const settings::Settings&) { ++fresh_refreshes; },
                      .secret_known = [] { return true; },
                      .builtin_client = false,
                      .outlook_client = true};
  const auto answer = calendar_sources_json(*clients, s, false, svc);
  EXPECT_EQ(fresh_refreshes, 0);
  // Comparing the text fixes the order as well: desktop calendars first, then Google, then
  // Outlook.
  EXPECT_EQ(core::json::compact(answer),
            R"j({"calendars":[)j"
            R"j({"id":"macos:home","title":"Home","source":"macos","account":"On this computer","color":"#ff0000","hidden":true},)j"
            R"j({"id":"google:g@x:g@x","title":"Me","source":"google","account":"g@x","color":null,"hidden":true},)j"
            R"j({"id":"outlook:ann@x:cal-1","title":"Work","source":"outlook","account":"ann@x","color":"#a1b2c3","hidden":false}],)j"
            R"j("errors":[["ann@x","Microsoft access has expired — connect again (x)"]],)j"
            R"j("secret_known":true,"builtin_client":false,"outlook_client":true})j");
  (void)calendar_sources_json(*clients, s, true, svc);
  // Only the call that asks for fresh data runs the refresh.
  EXPECT_EQ(fresh_refreshes, 1);

  // Without access, or switched off, the desktop calendars are left out.
  s.notetaker.calendar = false;
  // The two left are the Google and Outlook calendars; a hidden calendar is still listed.
  EXPECT_EQ(calendar_sources_json(*clients, s, false, svc)["calendars"].size(), 2u);
  s.notetaker.calendar = true;
  store->set_status(vorbellix::platform::CalendarAccess::Denied);
  EXPECT_EQ(calendar_sources_json(*clients, s, false, svc)["calendars"].size(), 2u);
}

TEST_F(CalendarCommands, HidingAndShowing) {
  using L = std::vector<std::string>;
  // Hiding first removes every copy of the id and then appends one, so an id that was already
  // hidden moves to the end and duplicates collapse. Showing removes every copy and leaves a list
  // without the id as it was.
  EXPECT_EQ(hidden_after({"a", "b"}, "a", true), (L{"b", "a"}));
  EXPECT_EQ(hidden_after({"a", "b", "a"}, "a", true), (L{"b", "a"}));
  EXPECT_EQ(hidden_after({"a", "b", "a"}, "a", false), (L{"b"}));
  EXPECT_EQ(hidden_after({"b"}, "a", false), (L{"b"}));
}

}  // namespace
}  // namespace vorbellix::meeting::commands
