// An Outlook refresh pass over calendars where nothing changed (one request per calendar through
// its change cursor, nothing else), and the calendar_events answer as the cached events grow, with
// each event's project looked up in the meetings database.
#include <benchmark/benchmark.h>

#include "calendar/clients.hpp"
#include "core/clock.hpp"
#include "db/query.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "meeting/calls/platform.hpp"
#include "meeting/commands/calendar_commands.hpp"
#include "meeting/store/store.hpp"
#include "secrets/store.hpp"

namespace vorbellix::calendar {
namespace {

constexpr int kCalendars = 5;

// The counter comes from the server's own request log: its size after the loop minus its size
// before, divided by passes times calendars. With 10 passes, 50 requests give 1.0; one more list
// request per pass would make it 60 / 50 = 1.2.
void BM_OutlookRefreshWithNothingChanged(benchmark::State& state) {
  testing::FakeServer server;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kCalendars; ++i) {
    const std::string id = "cal-" + std::to_string(i);
    list.push_back({{"id", id}, {"name", id}});
    // The empty value array makes every read report no events, and the delta link carries the
    // cursor for the next pass.
    server.on("GET", "/v1.0/me/calendars/" + id + "/calendarView/delta",
              testing::FakeReply::json({{"value", nlohmann::json::array()},
                                        {"@odata.deltaLink", "/me/calendars/" + id + "/calendarView/delta?$deltatoken=s"}}));
  }
  server.on("GET", "/v1.0/me/calendars", testing::FakeReply::json({{"value", list}}));
  outlook::Context ctx;
  ctx.endpoints = outlook::endpoints_at(server.url());
  ctx.secrets = std::make_shared<secrets::MemoryStore>();
  Clients clients({}, ctx);
  clients.outlook.tokens.put("bench", "access", 86'400);
  outlook::refresh_accounts(clients, "id", {"bench"}, {}, false);  // lists and reads every calendar in full
  // Taken after the priming pass, so the calendar list and the first full reads stay out of the
  // counter.
  const auto before = server.requests().size();
  std::size_t passes = 0;
  for (auto _ : state) {
    outlook::refresh_accounts(clients, "id", {"bench"}, {}, false);
    ++passes;
  }
  state.counters["requests_per_calendar"] = static_cast<double>(server.requests().size() - before) /
                                            static_cast<double>(passes * kCalendars);
}
BENCHMARK(BM_OutlookRefreshWithNothingChanged)->Unit(benchmark::kMillisecond);

// calendar_events over `count` cached events of the coming two days, every tenth tied to a project.
void BM_CalendarEventsWithProjects(benchmark::State& state) {
  Clients clients({}, {}, nullptr, meeting::calls::calendar_link_rules());
  // Declared before the database objects, so it is destroyed after them.
  const vorbellix::testing::TempHome home;
  // A fixed instant, also passed to the measured call, so the events lie the same way around it on
  // every run.
  const std::int64_t now = 1'740'819'600'000;
  const std::int64_t count = state.range(0);
  auto opened = meeting::store::open(home.app_dir() / "meetings.sqlite", vorbellix::core::SystemClock{});
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  (void)db::execute(opened->conn, "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p', 'P', 0, 0)", {});
  outlook::AccountCache cache;
  auto& d = delta::calendar_entry(cache, "cal");
  // The window must hold every event: the last one ends less than 173,800,000 ms after now, well
  // inside the three days (259,200,000 ms) allowed here.
  d.window_start_ms = now - 86'400'000;
  d.window_end_ms = now + 3 * 86'400'000;
  for (std::int64_t i = 0; i < count; ++i) {
    CalendarEvent e;
    // Spreads the starts evenly whatever the count: 100 events are 1,720,000 ms apart, 10,000 are
    // 17,200 ms apart. Multiplying first keeps the integer division from losing the remainder at
    // each step.
    e.start_ms = now + (i * 172'000'000) / count;
    e.end_ms = e.start_ms + 1'800'000;
    e.id = "outlook:e" + std::to_string(i) + "@" + std::to_string(e.start_ms);
    e.title = "Review " + std::to_string(i);
    e.source = "outlook";
    e.calendar_id = "outlook:bench:cal";
    e.series_key = "outlook:bench:e" + std::to_string(i);
    // The row's key is the event's full id, start time included, so this has to run before the
    // event is moved into the cache below.
    if (i % 10 == 0)
      (void)db::execute(opened->conn, "INSERT INTO project_events (project_id, kind, key) VALUES ('p', 'occurrence', ?1)",
                        {e.id});
    d.events.emplace("e" + std::to_string(i), std::move(e));
  }
  // Moves the cache away, so the reference d must not be used after this.
  delta::store_account(clients.outlook.accounts, "bench", std::move(cache));
  meeting::store::MeetingDbCell cell{"meetings database"};
  **cell.lock() = std::move(*opened);
  settings::Notetaker n;
  n.calendar = false;
  // Has to match the account name the cache was stored under.
  n.outlook_calendars = {"bench"};
  for (auto _ : state) benchmark::DoNotOptimize(meeting::commands::calendar_events_json(clients, cell, n, std::nullopt, now));
  state.SetComplexityN(count);
}
// Runs with 100, 1,000 and 10,000 events and fits the times to a line in the event count.
BENCHMARK(BM_CalendarEventsWithProjects)->RangeMultiplier(10)->Range(100, 10'000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorbellix::calendar
