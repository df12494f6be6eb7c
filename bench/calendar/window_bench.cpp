// events_in_window as the cached remote events grow (the merge meets only the kept events within a
// minute of each candidate, so the time per event stays flat), and the requests of a refresh pass
// in which nothing changed (one events request per calendar, nothing else).
#include <benchmark/benchmark.h>

#include "calendar/clients.hpp"
#include "calendar/window.hpp"
#include "core/clock.hpp"
#include "fakes/fake_server.hpp"
#include "meeting/calls/platform.hpp"
#include "secrets/store.hpp"

namespace vorbellix::calendar {
namespace {

void fill_cache(Clients& clients, std::int64_t count) {
  google::AccountCache a;
  auto& d = delta::calendar_entry(a, "primary");
  d.window_start_ms = 0;
  d.window_end_ms = INT64_MAX;
  std::vector<delta::Change> changes;
  for (std::int64_t i = 0; i < count; ++i) {
    CalendarEvent e;
    e.id = "google:e" + std::to_string(i);
    e.title = i % 3 == 0 ? "Standup" : "Review " + std::to_string(i);
    e.start_ms = 1'740'000'000'000 + i * 900'000;  // one every 15 minutes
    e.end_ms = e.start_ms + 1'800'000;
    e.source = "google";
    e.calendar_id = "google:bench:primary";
    if (i % 2 == 0) e.conference_url = "https://zoom.us/j/" + std::to_string(100000 + i);
    changes.push_back(delta::Upsert{"e" + std::to_string(i), std::move(e)});
  }
  delta::apply_changes(d, std::move(changes));
  delta::store_account(clients.google.accounts, "bench", std::move(a));
}

void BM_EventsInWindow(benchmark::State& state) {
  Clients clients({}, {}, nullptr, meeting::calls::calendar_link_rules());
  fill_cache(clients, state.range(0));
  settings::Notetaker n;
  n.google_calendars = {"bench"};
  for (auto _ : state) benchmark::DoNotOptimize(events_in_window(clients, n, 0, INT64_MAX));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EventsInWindow)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_RefreshWithNothingChanged(benchmark::State& state) {
  testing::FakeServer server;
  server.on("GET", "/calendar/v3/users/me/calendarList",
            testing::FakeReply::json({{"items", {{{"id", "a"}, {"accessRole", "owner"}}, {{"id", "b"}, {"accessRole", "owner"}}}}}));
  server.on("GET", "/calendar/v3/colors", testing::FakeReply::json({{"event", nlohmann::json::object()}}));
  for (const char* c : {"/calendar/v3/calendars/a/events", "/calendar/v3/calendars/b/events"})
    server.on("GET", c, testing::FakeReply::json({{"items", nlohmann::json::array()}, {"nextSyncToken", "s"}}));
  google::Context ctx;
  ctx.endpoints = google::endpoints_at(server.url());
  ctx.secrets = std::make_shared<secrets::MemoryStore>();
  Clients clients(ctx);
  clients.google.tokens.put("bench", "access", 86'400);
  google::refresh_accounts(clients, "id", {"bench"}, {}, false);  // lists and reads both calendars in full
  const auto before = server.requests().size();
  std::size_t passes = 0;
  for (auto _ : state) {
    google::refresh_accounts(clients, "id", {"bench"}, {}, false);
    ++passes;
  }
  state.counters["requests_per_pass"] =
      static_cast<double>(server.requests().size() - before) / static_cast<double>(passes);
}
BENCHMARK(BM_RefreshWithNothingChanged)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorbellix::calendar
