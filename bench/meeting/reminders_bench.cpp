// One reminder pass as the calendar window's events grow from 10 to 10,000: none of them is due,
// so the pass looks at every event and reminds none; its cost should grow linearly.
#include <benchmark/benchmark.h>

#include "meeting/calls/watch.hpp"

namespace vorbellix::meeting::calls::watch {
namespace {

constexpr std::int64_t kNow = 1'767'225'600'000;

void BM_ReminderPass(benchmark::State& state) {
  std::vector<ReminderEvent> events;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    ReminderEvent e;
    e.id = "ev" + std::to_string(i) + "@" + std::to_string(kNow);
    e.start_ms = kNow + 3'600'000 + i;  // an hour away: outside a 300 s lead time
    e.json = core::json::OrderedJson{{"id", e.id}};
    events.push_back(std::move(e));
  }
  ReminderServices s;
  s.settings = [] {
    settings::Settings st;
    st.notetaker.remind_seconds = 300;
    st.notetaker.google_calendars = {"me@example.com"};
    return st;
  };
  s.access = [] { return std::string("NotDetermined"); };
  s.events = [&events](const settings::Notetaker&, std::int64_t, std::int64_t) { return events; };
  s.meeting_running = [] { return false; };
  s.send_reminder = [](const core::json::OrderedJson&) {};
  s.open_card = [] {};
  s.now_ms = [] { return kNow; };
  Reminders reminders(s);
  for (auto _ : state) reminders.pass();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReminderPass)->RangeMultiplier(10)->Range(10, 10'000)->Complexity(benchmark::oN);

}  // namespace
}  // namespace vorbellix::meeting::calls::watch
