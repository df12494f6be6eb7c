// The push of many dirty records and the quit flush against a stalled service, against the fake
// sync service on 127.0.0.1.
//
// BM_PushDirtyNotes/N: N captured notes written and pushed in one push; the counters are the push
// requests (N / 200 rounded up when nothing is split) and the time per record, which stays flat
// when the push is linear in N.
// BM_QuitFlushStalledService: the flush at quit while every push answer is held for 10 s; the
// counter limit_ratio is the flush's duration over its 5 s limit (about 1.0: the quit waits no longer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "fakes/fake_sync_server.hpp"
#include "fakes/temp_home.hpp"
#include "history/db.hpp"
#include "meeting/store/session_db.hpp"
#include "sync/capture.hpp"
#include "sync/engine/engine.hpp"
#include "vorbellix_sync/ids.hpp"

namespace {

using namespace vorbellix;
using namespace vorbellix::sync;
using engine::Engine;

struct PushWorld {
  vorbellix::testing::TempHome home;
  vorbellix::testing::FakeSyncServer server;
  std::mutex capture_lock;
  std::atomic<bool> poisoned{false};
  core::Guarded<settings::Settings> settings{"settings", settings::default_settings()};
  history::HistoryLock history{std::string(history::kHistoryLockName)};
  meeting::store::MeetingDbCell meetings{"meetings"};
  StoreSlot current{"current store"};
  std::shared_ptr<Engine> engine;
  StoreHandle store;

  explicit PushWorld(engine::EngineSettings tuned = {}) {
    server.set_enabled(true);
    engine::EngineHost h;
    h.parts = [this] {
      return std::make_shared<engine::AppParts>(engine::AppParts{
          nullptr,
          apply::ApplySources{capture_lock, poisoned, settings, history, meetings, [](const settings::Settings&) {},
                              [](std::string_view, const core::json::Json&) {}},
          bootstrap::Sources{capture_lock, [] { return settings::default_settings(); }, history, meetings}, current});
    };
    h.account = [] { return engine::AccountValues{std::string("user-1"), std::string("0a0a0a01")}; };
    const auto path = home.app_dir() / "sync.sqlite";
    h.db_path = [path] { return path; };
    auto client = std::make_shared<account::api::AccountClient>(account::api::new_client(server.url()));
    client->token = server.token();
    tuned.timer_enabled = false;
    const auto clock = std::make_shared<core::SystemClock>();
    engine = std::make_shared<Engine>(std::move(h), transport::SyncTransport{transport::fixed_client(client), {}, {}}, tuned, clock);
    auto opened = open_sync_store_at(path, clock, std::vector<std::uint8_t>(32, 7), 1, std::string("0a0a0a01"), true);
    if (!opened) throw std::runtime_error(opened.error().message());
    store = *opened;
    if (auto g = engine->store.lock()) **g = store;
  }

  void queue_notes(int n) {
    for (int i = 0; i < n; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "0195a1b2-0000-7000-8000-%012x", i + 1);
      core::json::Json data{{"id", id}, {"created_at", "2026-03-01T10:00:00Z"}, {"updated_at", "2026-03-01T10:00:00Z"},
                            {"day", "2026-03-01"}, {"body", "a note of a few words"}};
      vorbellix_sync::Envelope env{std::string("note:") + id, vorbellix_sync::RecordKind::Note, vorbellix_sync::Scope::Global,
                                   vorbellix_sync::canonical_json(data)};
      capture::queue_change(store->changes(), capture::CapturedChange{std::string("note:") + id,
                                                                      {capture::CapturedRecord{std::nullopt, env}}});
    }
  }
};

void BM_PushDirtyNotes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PushWorld world;
    world.queue_notes(n);
    const auto before = world.server.requests("POST", "/sync/push").size();
    state.ResumeTiming();
    std::lock_guard<std::timed_mutex> run(world.engine->run_lock);
    auto pushed = engine::push_dirty(*world.store, *world.engine, true);
    state.PauseTiming();
    if (!pushed || pushed->accepted != static_cast<std::uint64_t>(n)) state.SkipWithError("not every note was accepted");
    requests = world.server.requests("POST", "/sync/push").size() - before;
    state.ResumeTiming();
  }
  state.counters["push_requests"] = static_cast<double>(requests);
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_PushDirtyNotes)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The growth in one run: a push of 1,000 notes and one of 10,000, each in a world of its own, pairs
// interleaved; "growth" is the time per record at 10,000 over the time per record at 1,000 (1.0
// when the push is linear in the records), the median over the pairs.
void BM_PushGrowth(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto push_ms_per_record = [](int n) {
    PushWorld world;
    world.queue_notes(n);
    std::lock_guard<std::timed_mutex> run(world.engine->run_lock);
    const auto start = Clock::now();
    auto pushed = engine::push_dirty(*world.store, *world.engine, true);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!pushed || pushed->accepted != static_cast<std::uint64_t>(n)) throw std::runtime_error("not every note was accepted");
    return ms / n;
  };
  std::vector<double> small, large, growth;
  try {
    for (auto _ : state) {
      const double a = push_ms_per_record(1'000);
      const double b = push_ms_per_record(10'000);
      small.push_back(a);
      large.push_back(b);
      growth.push_back(b / a);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["us_per_record_1k"] = 1000 * median(small);
  state.counters["us_per_record_10k"] = 1000 * median(large);
  state.counters["growth"] = median(growth);
}
BENCHMARK(BM_PushGrowth)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QuitFlushStalledService(benchmark::State& state) {
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PushWorld world;
    world.queue_notes(50);
    auto stalled = vorbellix::testing::FakeReply::json(core::json::Json::object());
    stalled.delay = std::chrono::seconds(10);
    world.server.script("POST", "/sync/push", stalled);
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    (void)world.engine->flush_queued_changes("quit");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.PauseTiming();
    ratio = took.count() / std::chrono::duration<double>(world.engine->settings.flush_limit).count();
    // The abandoned push ends with the held answer; the world goes only after it.
    std::lock_guard<std::timed_mutex> settled(world.engine->run_lock);
    state.ResumeTiming();
  }
  state.counters["limit_ratio"] = ratio;
}
BENCHMARK(BM_QuitFlushStalledService)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
