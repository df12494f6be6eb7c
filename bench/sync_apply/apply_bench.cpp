// Applying pulled pages of 500 sealed dictations while rows that cannot be applied (to-dos of a
// meeting that never arrives) wait pending: every page runs the retry passes over all of them.
// Also the peak memory of reading a 4 MB push answer, as a ratio to the body.
//
//   bench_sync_apply --benchmark_filter=ApplyPage
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "history/db.hpp"
#include "meeting/store/session_db.hpp"
#include "sync/apply/apply.hpp"
#include "sync/wire.hpp"
#include "vorbellix_sync/crypto/seal.hpp"
#include "vorbellix_sync/ids.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Counts the block's usable size, not the size asked for, because operator delete gets only a
// pointer and must subtract exactly what was added.
void note_alloc(void* p) {
  if (!p) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  // A failed exchange reloads peak. With now 900 and peak 800, another thread storing 950 makes
  // the exchange fail, and the loop then ends because 900 is no longer higher.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // malloc(0) may return null, which would be taken for running out of memory, so an empty request
  // asks for one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  // The size has to be read before free, after which the block may not be examined.
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vorbellix;
using core::json::Json;
using sync::transport::RemoteRecord;
using vorbellix_sync::RecordKind;

// Both World::keys and the sync store start from this master, so what seal encrypts can be opened
// when a page is applied.
const std::vector<std::uint8_t> kMaster(32, 9);

// A store and a history in a temporary directory. sources refers to members declared above it,
// such as capture_lock, so it has to stay below them.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::mutex capture_lock;
  std::atomic<bool> poisoned{false};
  core::Guarded<settings::Settings> settings{"settings", settings::default_settings()};
  history::HistoryLock history{std::string(history::kHistoryLockName)};
  meeting::store::MeetingDbCell meetings{"meetings"};
  sync::apply::ApplySources sources{capture_lock, poisoned, settings, history, meetings, nullptr, nullptr};
  sync::StoreHandle store;
  vorbellix_sync::SyncKeys keys = *vorbellix_sync::derive_sync_keys(kMaster);
  std::uint64_t ms = 1'772'362'800'000;
  std::uint64_t seq = 0;
  std::uint64_t ids = 0;

  World() {
    char tmpl[] = "/tmp/vx-apply-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    core::paths::set_profile_data_dir(dir);
    clock->set_ms(static_cast<std::int64_t>(ms));
    auto conn = history::db::open(dir);
    (void)history.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
    store = *sync::open_sync_store_at(dir / "sync.sqlite", clock, kMaster, 1, std::string("0a1b2c3d"), false);
  }
  ~World() {
    // The store is let go before its directory is deleted; the error_code overload keeps a failed
    // delete from throwing out of the destructor.
    store.reset();
    core::paths::set_profile_data_dir(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // ids grows on each call and ms never goes back, so each id is made from a later time than the
  // one before.
  std::string next_id() { return *vorbellix_sync::new_sync_id(ms + ++ids); }
  RemoteRecord seal(RecordKind kind, const std::string& id, Json data) {
    data["id"] = id;
    const vorbellix_sync::Envelope env{std::string(vorbellix_sync::kind_name(kind)) + ":" + id, kind,
                                       vorbellix_sync::Scope::Global, vorbellix_sync::canonical_json(data)};
    const std::string hlc = *vorbellix_sync::format_hlc({++ms, 0, 0x0b0b0b0b});
    auto sealed = *vorbellix_sync::seal_record(keys.enc_key, {id, kind, hlc, 1, false}, *vorbellix_sync::encode_envelope(env));
    return RemoteRecord{id, std::string(vorbellix_sync::kind_name(kind)), hlc, sealed.nonce, sealed.ciphertext, "o",
                        ++seq, 1, false};
  }
  std::vector<RemoteRecord> dictation_page() {
    std::vector<RemoteRecord> page;
    for (int i = 0; i < 500; ++i)
      page.push_back(seal(RecordKind::Dictation, next_id(),
                          Json{{"raw_text", "a dictation of some length"}, {"created_at", "2026-03-01T12:00:00Z"}}));
    return page;
  }
  void apply(const std::vector<RemoteRecord>& page) {
    auto r = sync::apply::with_capture_lock<sync::apply::PullPageOutcome>(
        sources, [&](sync::apply::ApplyContext& ctx) { return sync::apply::apply_pull_page(*store, page, ctx); });
    if (!r) std::abort();
  }
};

void ApplyPage(benchmark::State& state) {
  World w;
  // Only the id is made; no meeting record is ever sealed for it, so the to-dos pointing at it
  // keep waiting.
  const std::string missing_meeting = w.next_id();
  std::vector<RemoteRecord> waiting;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    waiting.push_back(w.seal(RecordKind::Todo, w.next_id(), Json{{"meeting_id", missing_meeting}, {"title", "t"}}));
  // The waiting rows go in before timing, 500 to a page: 2,500 make five pages, and 0 makes none.
  for (std::size_t at = 0; at < waiting.size(); at += 500)
    w.apply(std::vector<RemoteRecord>(waiting.begin() + static_cast<std::ptrdiff_t>(at),
                                      waiting.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, waiting.size()))));
  for (auto _ : state) {
    state.PauseTiming();
    auto page = w.dictation_page();
    state.ResumeTiming();
    w.apply(page);
  }
  state.counters["pending"] = static_cast<double>(state.range(0));
  state.counters["records_per_s"] = benchmark::Counter(500, benchmark::Counter::kIsIterationInvariantRate);
}
// Each iteration adds 500 dictations to the same World, so the fixed count of five gives each
// argument the same growth, 2,500 rows.
BENCHMARK(ApplyPage)->Arg(0)->Arg(1000)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A push answer of about 4 MB: stale results, each with the service's current copy.
std::string push_answer() {
  Json results = Json::array();
  const std::string cipher(2000, 'A');
  std::size_t size = 0;
  // i has no bound of its own. A result adds about 2,250 bytes (2,000 of ciphertext, its other
  // fields and 60 for the wrapper), so the loop ends after nearly 1,800.
  for (int i = 0; size < 4'000'000; ++i) {
    Json current{{"record_id", "0195a1b2-0000-7000-8000-" + std::to_string(100000000000 + i)},
                 {"kind", "dictation"},
                 {"hlc", "1772362800000-0000-0b0b0b0b"},
                 {"deleted", false},
                 {"key_version", 1},
                 {"seq", i},
                 {"nonce", "AAAAAAAAAAAAAAAA"},
                 {"ciphertext", cipher}};
    size += current.dump().size() + 60;
    // Braced initialisers are evaluated left to right, so record_id is copied before current is
    // moved from; swapping them would read a moved-from object.
    results.push_back(Json{{"record_id", current["record_id"]}, {"status", "stale"}, {"current", std::move(current)}});
  }
  return Json{{"results", std::move(results)},
              {"usage", {{"bytes_used", 1}, {"record_count", 1}}},
              {"server_time", "2026-03-01T12:00:00Z"}}
      .dump();
}

void ReadPushAnswer(benchmark::State& state) {
  const std::string body = push_answer();
  double ratio = 0;
  for (auto _ : state) {
    const std::int64_t before = g_live.load();
    // Building body has already pushed the peak up, so it is lowered to the present level, which
    // includes body itself; only growth from reading is then counted.
    g_peak.store(before);
    auto doc = core::json::parse_unique_keys(body);
    auto read = sync::transport::read_push_response(*doc);
    std::vector<sync::transport::PushOutcome> outcomes;
    for (const auto& r : read->results) outcomes.push_back(sync::transport::push_outcome(r));
    benchmark::DoNotOptimize(outcomes);
    // Taken while doc, read and outcomes are all still alive. A peak 10 MB above the starting
    // level with a 4 MB body would give 2.5.
    ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(body.size());
  }
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_over_body"] = ratio;
}
BENCHMARK(ReadPushAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
