// history.sqlite at 10,000 and 100,000 dictations: opening an up-to-date file, a searched page of
// the history view, and the insights over everything.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/rfc3339.hpp"
#include "core/time_zone.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "history/commands.hpp"
#include "history/db.hpp"
#include "history/entries.hpp"
#include "history/internal/search.hpp"
#include "vorbellix_sync/ids.hpp"
#include "../support/temp_root.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorbellix;

constexpr std::int64_t kNowMs = 1742040000000;  // 2025-03-15T12:00:00Z

const char* const kWords[] = {"meeting", "tomorrow", "budget", "draft", "please", "review", "send", "the",
                              "report", "before", "lunch", "customer", "invoice", "schedule", "call", "notes"};
const char* const kApps[] = {"com.example.mail", "com.example.notes", "com.example.chat", "com.example.editor"};

const fs::path& temp_root() {
  static const bench_support::TempRoot root("vx-history-bench");
  return root.path();
}

// The clock the benchmarks read: it stands at kNowMs.
std::shared_ptr<const core::Clock> bench_clock() {
  static const auto clock = std::make_shared<const core::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)));
  return clock;
}

// A folder holding an up-to-date history.sqlite with `n` dictations spread evenly over the year
// before now, newest last, with timings, costs and applications like a real history.
fs::path make_history(std::int64_t n) {
  static std::map<std::int64_t, fs::path> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path dir = temp_root() / std::to_string(n);
  auto conn = history::db::open(dir, *bench_clock());
  if (!conn) throw std::runtime_error(conn.error().message());
  auto tx = db::Transaction::begin(*conn);
  std::uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  const std::int64_t span = 365LL * 86'400'000;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t ms = kNowMs - span + span * i / n;
    std::string text;
    const int words = 5 + static_cast<int>(next() % 40);
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += kWords[next() % std::size(kWords)];
    }
    const std::string created = core::rfc3339::format_utc(core::rfc3339::Instant(std::chrono::milliseconds(ms)));
    const std::string timings = "{\"recording\":" + std::to_string(2000 + next() % 20000) +
                                ",\"stt\":" + std::to_string(200 + next() % 800) + ",\"polish\":" +
                                std::to_string(100 + next() % 900) + "}";
    auto sync_id = vorbellix_sync::new_sync_id(static_cast<std::uint64_t>(ms));
    auto ok = db::execute(*conn,
                          "INSERT INTO entries (created_at, raw_text, polished_text, app_bundle_id, llm_provider, "
                          "latency_ms_json, cost_usd, sync_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                          {created, text, text + ".", kApps[next() % std::size(kApps)],
                           next() % 2 ? "openai" : "anthropic", timings, 0.0001 * (next() % 50), *sync_id});
    if (!ok) throw std::runtime_error(ok.error().message());
  }
  if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error().message());
  made[n] = dir;
  return dir;
}


// The local zone the commands count days in.
std::shared_ptr<const core::TimeZone> bench_zone() { return std::make_shared<core::FixedOffsetZone>(std::chrono::hours{1}); }

// Opening an up-to-date file: the schema script, ten column checks, two back-fill queries and the
// index batch, whatever the number of rows; "rows_written" stays 0.
void BM_OpenUpToDate(benchmark::State& state) {
  const fs::path dir = make_history(state.range(0));
  std::int64_t written = 0;
  for (auto _ : state) {
    auto conn = history::db::open(dir, *bench_clock());
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    written += sqlite3_total_changes64(conn->handle());
  }
  state.counters["rows_written"] = static_cast<double>(written);
}
BENCHMARK(BM_OpenUpToDate)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

struct Loaded {
  history::HistoryLock lock{"history"};
  explicit Loaded(const fs::path& dir) {
    auto conn = history::db::open(dir, *bench_clock());
    if (!conn) throw std::runtime_error(conn.error().message());
    // A lock made for this run, which nothing can have poisoned yet.
    (void)lock.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
  }
};

// The first page of a search, by how often the text occurs: "invoice" is in most texts, so the
// page fills early; "quarterly" is in none (the worst case of a scan, which reads every row);
// "budget draft please review" is in 30 texts of 100,000, so the newest rows do not fill the page
// and the trigram index answers although every one of its trigrams is common (only their
// distances are rare); "ca", "zq" and "q" have no trigram of their own (one common, two in no text):
// the index's terms that start with them and the indexes of the texts' last characters name their
// rows. vs_scan compares with the plain LIKE scan of four columns, vs_plain
// with the whole answer as the plain scan gives it (every entry column, each row's JSON).
const char* const kSearches[] = {"invoice", "quarterly", "budget draft please review", "ca", "zq", "q"};

// One run of the plain LIKE scan that the index stands in for, over the first page; its rows.
std::size_t scan_page(history::HistoryLock& lock, const std::string& pattern) {
  std::size_t rows = 0;
  auto walked = lock.with([&](std::optional<history::HistoryDb>& h) {
    return db::query_all(h->conn,
                         "SELECT id, created_at, raw_text, polished_text FROM entries "
                         "WHERE raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\' "
                         "ORDER BY created_at DESC, id DESC LIMIT 50",
                         {pattern}, [&](const db::Row&) { ++rows; });
  });
  if (!walked || !*walked) throw std::runtime_error("scan failed");
  return rows;
}

// The whole answer as the command gave it before any index: the same page read by the plain scan
// (all the entry columns, every row read and turned into its JSON object), the command's peer.
std::size_t plain_page(history::HistoryLock& lock, const std::string& pattern) {
  std::size_t rows = 0;
  auto answered = lock.with([&](std::optional<history::HistoryDb>& h) {
    const std::string sql = std::string("SELECT ") + std::string(history::kEntryColumns) +
                            " FROM entries WHERE raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\' "
                            "ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3";
    const db::Arg args[] = {pattern, 50, 0};
    auto page = history::query_entries(*h, sql, args);
    if (!page) return false;
    core::json::OrderedJson out = core::json::OrderedJson::array();
    for (const auto& e : *page) out.push_back(history::entry_json(e));
    rows = out.size();
    benchmark::DoNotOptimize(out);
    return true;
  });
  if (!answered || !*answered) throw std::runtime_error("plain scan failed");
  return rows;
}

void BM_QueryHistorySearch(benchmark::State& state) {
  Loaded loaded(make_history(state.range(0)));
  history::commands::Services svc{loaded.lock};
  svc.zone = bench_zone();
  svc.clock = bench_clock();
  const core::json::Json args = {{"search", kSearches[state.range(1)]}};
  std::size_t rows = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration searched{};
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = history::commands::query_history(svc, args);
    searched += Clock::now() - start;
    ++runs;
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    rows = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  // The peer in the same run: the plain scan of the same page, its median of five.
  const std::string pattern = std::string("%") + kSearches[state.range(1)] + "%";
  std::vector<double> scans;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(scan_page(loaded.lock, pattern));
    scans.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(scans.begin(), scans.end());
  std::vector<double> plains;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(plain_page(loaded.lock, pattern));
    plains.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(plains.begin(), plains.end());
  const double search_ms = std::chrono::duration<double, std::milli>(searched).count() / static_cast<double>(std::max<std::int64_t>(runs, 1));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["scan_ms"] = scans[2];
  state.counters["vs_scan"] = search_ms / scans[2];
  state.counters["plain_ms"] = plains[2];
  state.counters["vs_plain"] = search_ms / plains[2];
}
BENCHMARK(BM_QueryHistorySearch)
    ->ArgsProduct({{10'000, 100'000}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"entries", "search"})
    ->Unit(benchmark::kMillisecond);

// The same pages read by the plain LIKE scan that the index stands in for: the figure to compare
// BM_QueryHistorySearch with.
void BM_QueryHistorySearchByScan(benchmark::State& state) {
  Loaded loaded(make_history(state.range(0)));
  const std::string pattern = std::string("%") + kSearches[state.range(1)] + "%";
  std::size_t rows = 0;
  for (auto _ : state) rows = scan_page(loaded.lock, pattern);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_QueryHistorySearchByScan)
    ->ArgsProduct({{10'000, 100'000}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"entries", "search"})
    ->Unit(benchmark::kMillisecond);

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The phrase's first page through the index, its candidates holding the rarest trigrams at the
// phrase's own distances ("exact_ms") and, as before, only near each other ("near_ms"), beside the
// plain scan of the same page ("scan_ms"): the three interleaved in each iteration (the two walks
// first in turn), in CPU time (the work is single-threaded), their medians and the ratios.
void BM_PhraseSearchDistances(benchmark::State& state) {
  Loaded loaded(make_history(state.range(0)));
  const std::string search = kSearches[2];
  const std::string pattern = "%" + search + "%";
  std::vector<double> exact, near, scan;
  std::size_t rows = 0;
  auto page = [&](const history::SearchTuning& tuning) {
    const double start = thread_cpu_ms();
    auto found = loaded.lock.with([&](std::optional<history::HistoryDb>& h) {
      return history::search_rows(*h, search, 50, 0, tuning);
    });
    const double ms = thread_cpu_ms() - start;
    if (!found || !*found) throw std::runtime_error("search failed");
    rows = (*found)->size();
    return ms;
  };
  bool exact_first = true;
  for (auto _ : state) {
    // Each first in turn: the one after the scan meets the pages the scan pushed out of the cache.
    if (exact_first) exact.push_back(page(history::SearchTuning{}));
    near.push_back(page(history::SearchTuning{.exact_distances = false}));
    if (!exact_first) exact.push_back(page(history::SearchTuning{}));
    exact_first = !exact_first;
    const double start = thread_cpu_ms();
    benchmark::DoNotOptimize(scan_page(loaded.lock, pattern));
    scan.push_back(thread_cpu_ms() - start);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["exact_ms"] = median(exact);
  state.counters["near_ms"] = median(near);
  state.counters["scan_ms"] = median(scan);
  state.counters["exact_vs_near"] = median(exact) / median(near);
  state.counters["exact_vs_scan"] = median(exact) / median(scan);
}
BENCHMARK(BM_PhraseSearchDistances)->Arg(10'000)->Arg(100'000)->ArgName("entries")->Unit(benchmark::kMillisecond);

void BM_Insights(benchmark::State& state) {
  Loaded loaded(make_history(state.range(0)));
  history::commands::Services svc{loaded.lock};
  svc.zone = bench_zone();
  svc.clock = bench_clock();
  for (auto _ : state) {
    auto answer = history::commands::insights(svc, core::json::Json::object());
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_Insights)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The phrase's first page (and each other search's) through a connection left with SQLite's default
// page cache of 2 MiB ("default_ms") beside one as history::db::open leaves it ("own_ms"): the two
// interleaved, each first in turn, in CPU time, their medians and the ratio.
void BM_SearchPageCache(benchmark::State& state) {
  const fs::path dir = make_history(state.range(0));
  Loaded fallback(dir), own(dir);
  const bool set = *fallback.lock.with([](std::optional<history::HistoryDb>& h) {
    return sqlite3_exec(h->conn.handle(), "PRAGMA cache_size = -2000", nullptr, nullptr, nullptr) == SQLITE_OK;
  });
  if (!set) {
    state.SkipWithError("PRAGMA cache_size failed");
    return;
  }
  const std::string search = kSearches[state.range(1)];
  std::vector<double> before, after;
  auto page = [&](Loaded& l) {
    const double start = thread_cpu_ms();
    auto found = l.lock.with([&](std::optional<history::HistoryDb>& h) { return history::search_rows(*h, search, 50, 0); });
    const double ms = thread_cpu_ms() - start;
    if (!found || !*found) throw std::runtime_error("search failed");
    return ms;
  };
  bool own_first = false;
  for (auto _ : state) {
    if (own_first) after.push_back(page(own));
    before.push_back(page(fallback));
    if (!own_first) after.push_back(page(own));
    own_first = !own_first;
  }
  state.counters["default_ms"] = median(before);
  state.counters["own_ms"] = median(after);
  state.counters["own_vs_default"] = median(after) / median(before);
}
BENCHMARK(BM_SearchPageCache)
    ->ArgsProduct({{100'000}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"entries", "search"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
