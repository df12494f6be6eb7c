// The dictionary suggestion scan over a history.sqlite of 100,000 dictations: the 500 newest rows
// with corrections are read, tallied and ranked. Two densities: every row corrected, and one row
// in a hundred (the scan then walks further back by id to find its 500).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "commands/dictionary.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "settings/settings.hpp"

namespace {

using namespace vorbellix;
namespace dc = commands::dictionary_commands;

constexpr int kRows = 100'000;

std::filesystem::path folder_for(int every) {
  return std::filesystem::temp_directory_path() /
         ("vx-suggestions-bench-" + std::to_string(::getpid()) + "-" + std::to_string(every));
}

// A fresh history of kRows dictations, every `every`-th one with two corrections.
history::HistoryDb make_history(int every) {
  const auto folder = folder_for(every);
  std::filesystem::remove_all(folder);
  auto conn = history::db::open(folder);
  if (!conn) throw std::runtime_error(conn.error().message());
  auto tx = db::Transaction::begin(*conn);
  for (int i = 0; i < kRows; ++i) {
    const std::string created = "2026-12-" + std::to_string(10 + i % 18) + "T10:00:00+00:00";
    const std::string corrections = R"([{"from":"word)" + std::to_string(i % 300) + R"(","to":"Word)" +
                                    std::to_string(i % 300) + R"(","strong":true},{"from":"kubernetis","to":"Kubernetes"}])";
    const bool corrected = i % every == 0;
    (void)db::execute(*conn, "INSERT INTO entries (created_at, raw_text, corrections) VALUES (?1, 'x', ?2)",
                      {created, corrected ? db::Arg(corrections) : db::Arg(std::nullopt)});
  }
  (void)tx->commit();
  return history::HistoryDb{{}, *std::move(conn)};
}

void BM_SuggestionScan(benchmark::State& state) {
  const int every = static_cast<int>(state.range(0));
  auto h = make_history(every);
  const settings::Dictionary dictionary = settings::default_settings().dictionary;
  std::size_t suggestions = 0;
  for (auto _ : state) {
    auto found = dc::scan_suggestions(h, dictionary);
    if (!found) {
      state.SkipWithError(found.error().message().c_str());
      break;
    }
    suggestions = found->size();
    benchmark::DoNotOptimize(found);
  }
  auto read = db::query_one(h.conn,
                            "SELECT COUNT(*) FROM (SELECT created_at, corrections FROM entries WHERE corrections IS NOT "
                            "NULL ORDER BY id DESC LIMIT ?1)",
                            {dc::kScannedRows}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
  state.counters["rows_read"] = read && *read ? static_cast<double>(**read) : -1;
  state.counters["suggestions"] = static_cast<double>(suggestions);
  std::filesystem::remove_all(folder_for(every));
}
BENCHMARK(BM_SuggestionScan)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// The tally and ranking alone, over the 500 rows a scan hands it.
void BM_SuggestionTally(benchmark::State& state) {
  std::vector<dc::CorrectedRow> rows;
  for (int i = 0; i < dc::kScannedRows; ++i) {
    rows.push_back({"2026-12-" + std::to_string(10 + i % 18) + "T10:00:00+00:00",
                    R"([{"from":"word)" + std::to_string(i % 300) + R"(","to":"Word)" + std::to_string(i % 300) +
                        R"(","strong":true},{"from":"kubernetis","to":"Kubernetes"}])"});
  }
  const settings::Dictionary dictionary = settings::default_settings().dictionary;
  for (auto _ : state) benchmark::DoNotOptimize(dc::merge_dictionary_corrections(rows, {}, dictionary));
}
BENCHMARK(BM_SuggestionTally)->Unit(benchmark::kMillisecond);

}  // namespace
