// Parsing and merging a large dictionary file: 100,000 rows of a term and two misheard forms into a
// dictionary that already holds 3,000 terms, a tenth of the rows naming a term already there. The
// merge looks keys up in an index, so the time grows with the rows, not with rows times entries.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "settings/dictionary_csv.hpp"

namespace {

using namespace vorbellix;

std::string large_file(int rows) {
  std::string text = "term,variants\n";
  for (int i = 0; i < rows; ++i) {
    const int n = i % 10 == 0 ? i % 3000 : 3000 + i;
    text += "Term" + std::to_string(n) + ",term " + std::to_string(n) + ",turm " + std::to_string(n) + "\n";
  }
  return text;
}

settings::Dictionary existing() {
  settings::Dictionary d;
  for (int i = 0; i < 3000; ++i) d.terms.push_back({"Term" + std::to_string(i), {"tern" + std::to_string(i)}});
  return d;
}

void BM_ParseAndMergeLargeDictionaryFile(benchmark::State& state) {
  const std::string text = large_file(static_cast<int>(state.range(0)));
  const settings::Dictionary before = existing();
  for (auto _ : state) {
    settings::Dictionary d = before;
    const auto rows = settings::dictionary_csv::parse_rows(text, false);
    benchmark::DoNotOptimize(settings::dictionary_csv::merge_rows(d, rows));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseAndMergeLargeDictionaryFile)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
