// The full capture over 100,000 dictations: the first pass writes every record; a second pass over
// the same unchanged rows recognises each by its hash and writes nothing. The counters give the
// second pass's time over the first's (first_ratio) and what it made dirty (dirty, always 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/rfc3339.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "history/db.hpp"
#include "sync/bootstrap/bootstrap.hpp"
#include "vorbellix_sync/ids.hpp"
#include "../support/temp_root.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorbellix;

constexpr std::int64_t kRows = 100'000;
constexpr std::int64_t kNowMs = 1742040000000;

// root is declared first and so destroyed last, after the store and the history.
struct Fixture {
  bench_support::TempRoot root{"vx-sync-bench"};
  std::mutex capture_lock;
  history::HistoryLock history{std::string(history::kHistoryLockName)};
  meeting::store::MeetingDbCell meetings{"meetings"};
  sync::StoreHandle store;
  double first_seconds = 0;

  Fixture() {
    core::paths::set_profile_data_dir(root.path());
    auto conn = history::db::open(root.path());
    if (!conn) throw std::runtime_error(conn.error().message());
    {
      // One transaction spans the inserts, so the rows are not committed one by one; the block
      // ends it before conn is moved into history.
      auto tx = db::Transaction::begin(*conn);
      for (std::int64_t i = 0; i < kRows; ++i) {
        // Rows lie one second apart and end just before kNowMs: row 0 gets 1741940000000, row
        // 99,999 gets 1742039999000. The sync id is made from the same time.
        const std::int64_t ms = kNowMs - kRows * 1000 + i * 1000;
        const std::string created = core::rfc3339::format_utc(core::rfc3339::Instant(std::chrono::milliseconds(ms)));
        const auto id = vorbellix_sync::new_sync_id(static_cast<std::uint64_t>(ms));
        auto ok = db::execute(*conn, "INSERT INTO entries (created_at, raw_text, sync_id) VALUES (?1, ?2, ?3)",
                              {created, "dictated text number " + std::to_string(i), *id});
        if (!ok) throw std::runtime_error(ok.error().message());
      }
      if (!tx->commit()) throw std::runtime_error("commit failed");
    }
    (void)history.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
    auto clock = std::make_shared<core::ManualClock>();
    clock->set_ms(kNowMs);
    auto opened = sync::open_sync_store(clock, std::vector<std::uint8_t>(32, 5), 1, std::string("0a1b2c3d"), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    store = *opened;
    // The clock starts after seeding and opening, so first_seconds covers the capture alone, the
    // same span the later passes measure.
    const auto start = std::chrono::steady_clock::now();
    auto first = sync::bootstrap::bootstrap_capture(sources(), *store);
    if (!first) throw std::runtime_error(first.error().message());
    first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The result refers to the fixture's own capture_lock, so it must not outlive the fixture.
  sync::bootstrap::Sources sources() {
    return {capture_lock, [] { return settings::default_settings(); }, history, meetings};
  }
};

void BM_SecondFullCaptureOfUnchangedRows(benchmark::State& state) {
  // Static, so that the 100,000 rows and the first pass are made once even if the library calls
  // this function again.
  static Fixture f;
  std::size_t dirty = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto pass = sync::bootstrap::bootstrap_capture(f.sources(), *f.store);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!pass) {
      // The return leaves the counters unset, as a partial total would give a false ratio.
      state.SkipWithError(pass.error().message().c_str());
      return;
    }
    // Summed over the passes, so one record rewritten in a single pass is enough to lift it above
    // 0.
    dirty += *pass;
  }
  state.counters["first_s"] = f.first_seconds;
  // Mean seconds per pass over the first pass: 3 s in 3 passes against a first of 10 s gives 0.1.
  state.counters["first_ratio"] = total / static_cast<double>(state.iterations()) / f.first_seconds;
  state.counters["dirty"] = static_cast<double>(dirty);
}
BENCHMARK(BM_SecondFullCaptureOfUnchangedRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
