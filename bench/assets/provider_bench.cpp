// Serving packed assets: each request decompresses only its own entry, with no lock, so the cost
// follows the entry's size and requests on several threads do not wait for each other.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "assets/provider.hpp"

namespace {

using vorbellix::assets::AssetProvider;

constexpr std::string_view kCsp = "default-src 'self'";

const AssetProvider& provider() {
  static const AssetProvider p;
  return p;
}

void BM_ServeEntry(benchmark::State& state) {
  const auto& entry = provider().set().entries[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(entry.path));
  std::size_t plain = 0;
  for (auto _ : state) {
    auto r = vorbellix::assets::serve(provider(), kCsp, entry.path);
    plain = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
  state.counters["plain"] = static_cast<double>(plain);
  state.counters["packed"] = static_cast<double>(entry.stream.size());
}

void entries(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < provider().set().entries.size(); ++i) b->Arg(static_cast<std::int64_t>(i));
}
BENCHMARK(BM_ServeEntry)->Apply(entries);

// Every thread serves the largest entry at once; per-thread time stays flat when nothing is shared.
void BM_ServeLargestConcurrently(benchmark::State& state) {
  const auto& entries = provider().set().entries;
  const auto largest = std::ranges::max_element(entries, {}, [](const auto& e) { return e.stream.size(); });
  std::size_t plain = 0;
  for (auto _ : state) {
    auto r = vorbellix::assets::serve(provider(), kCsp, largest->path);
    plain = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
}
BENCHMARK(BM_ServeLargestConcurrently)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_PackedTotals(benchmark::State& state) {
  std::size_t plain = 0, packed = 0;
  for (auto _ : state) {
    plain = packed = 0;
    for (const auto& e : provider().set().entries) {
      plain += provider().get(e.path).value_or("").size();
      packed += e.stream.size();
    }
  }
  state.counters["plain"] = static_cast<double>(plain);
  state.counters["packed"] = static_cast<double>(packed);
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(plain);
}
BENCHMARK(BM_PackedTotals)->Iterations(20);

}  // namespace
