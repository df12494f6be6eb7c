// The provider settings' caches in requests and runs saved: a model list less than a day old is
// answered with zero requests to its provider, the server catalog is downloaded at most once per
// day per base, and a tool probe with fresh entries runs no tool. Each benchmark reports the counts
// it saw as counters ("requests", "tool_runs") next to the time one answer takes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "llm/catalog.hpp"
#include "llm/catalog/server.hpp"
#include "llm/cli/auth.hpp"

namespace {

using namespace vorbellix;

void BM_FreshModelList(benchmark::State& state) {
  testing::TempHome home;
  testing::FakeServer server;
  server.on("GET", "/v1/models", testing::FakeReply::json({{"data", nlohmann::json::array({{{"id", "m"}}})}}));
  llm::Endpoints endpoints;
  endpoints.ollama = server.url("/v1");
  llm::catalog::server::Fetcher fetcher;
  (void)llm::catalog::models_for({}, "ollama", "", false, fetcher, endpoints);  // fills the cache
  const std::size_t before = server.requests().size();
  for (auto _ : state) benchmark::DoNotOptimize(llm::catalog::models_for({}, "ollama", "", false, fetcher, endpoints));
  state.counters["requests"] = static_cast<double>(server.requests().size() - before);
}
BENCHMARK(BM_FreshModelList)->Unit(benchmark::kMicrosecond);

// A day of asking every minute, on a clock moved by hand: one download, then 1,439 answers from the
// saved copy.
void BM_CatalogOncePerDay(benchmark::State& state) {
  testing::TempHome home;
  testing::FakeServer server;
  server.on("GET", "/catalog/models", testing::FakeReply::text(R"({"schema":1,"generated_at":null,"vendors":[]})"));
  auto clock = std::make_shared<core::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  std::size_t downloads = 0;
  for (auto _ : state) {
    std::filesystem::remove(llm::catalog::server::saved_path());
    llm::catalog::server::Fetcher fetcher(clock);
    const std::size_t before = server.requests().size();
    for (int minute = 0; minute < 1440; ++minute) {
      benchmark::DoNotOptimize(fetcher.fetch(server.url(), false));
      clock->advance(std::chrono::minutes(1));
    }
    downloads = server.requests().size() - before;
  }
  state.counters["requests"] = static_cast<double>(downloads);
}
BENCHMARK(BM_CatalogOncePerDay)->Unit(benchmark::kMillisecond)->Iterations(3);

class CountingHost final : public llm::cli::ToolHost {
 public:
  std::optional<std::filesystem::path> find_tool(std::string_view program) const override {
    return std::filesystem::path("/fake") / std::string(program);
  }
  std::optional<llm::cli::Outcome> run_bounded(const std::filesystem::path&, const std::vector<std::string>&,
                                               std::chrono::seconds) const override {
    runs.fetch_add(1);
    return llm::cli::Outcome{"Logged in using ChatGPT", "", true};
  }
  mutable std::atomic<int> runs{0};
};

void BM_FreshToolProbe(benchmark::State& state) {
  auto host = std::make_shared<CountingHost>();
  llm::cli::auth::Auth auth(std::make_shared<llm::cli::StatusCache>(), host);
  (void)auth.probe(true);
  const int before = host->runs.load();
  for (auto _ : state) benchmark::DoNotOptimize(auth.probe(false));
  state.counters["tool_runs"] = host->runs.load() - before;
}
BENCHMARK(BM_FreshToolProbe)->Unit(benchmark::kMicrosecond);

}  // namespace
