// The clean-up's promises about its model calls, against a fake OpenAI-compatible server on
// 127.0.0.1 (the Ollama entry, which needs no key):
// - no retries: a failed answer (server error, rate limit, time-out) costs exactly one request;
// - the prompt read-ahead asks for one output token;
// - a provider slower than the time limit is cut off at the limit (counter overshoot_ms, the
//   wall-clock time past the limit; the goal is under 50 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "fakes/fake_server.hpp"
#include "llm/providers.hpp"
#include "pipeline/internal/polish/prompt_ahead.hpp"
#include "pipeline/polish/polish.hpp"
#include "settings/shipped_transforms.hpp"

namespace {

using namespace vorbellix;
using testing::FakeReply;
using testing::FakeServer;

constexpr const char* kPath = "/v1/chat/completions";

FakeReply chat(const std::string& content) {
  return FakeReply::json({{"choices", nlohmann::json::array({{{"message", {{"content", content}}}}})}});
}

pipeline::polish::ModelAccess access_to(const FakeServer& server) {
  llm::Endpoints endpoints;
  endpoints.ollama = server.url("/v1");
  pipeline::polish::ModelAccess access;
  access.provider = [endpoints](std::string_view id) { return llm::provider_for_id({}, id, endpoints); };
  return access;
}

settings::Settings polish_settings(std::uint64_t timeout_ms) {
  settings::Settings s;
  s.polish.enabled = true;
  s.polish.provider = "ollama";
  s.polish.model = "qwen2.5:7b";
  s.polish.timeout_ms = timeout_ms;
  return s;
}

settings::Transform user_transform() {
  settings::Transform t;
  t.id = "mine";
  t.name = "Mine";
  t.system = "Rewrite it.";
  return t;
}

// Arg: 0 server error, 1 rate limit, 2 time-out.
void FailedCallIsNotRetried(benchmark::State& state) {
  FakeServer server;
  const auto kind = state.range(0);
  if (kind == 0) server.on("POST", kPath, FakeReply::text("down", 500));
  if (kind == 1) server.on("POST", kPath, FakeReply::text("slow down", 429).header("retry-after", "1"));
  if (kind == 2) server.on("POST", kPath, chat("late").after(std::chrono::milliseconds(1000)));
  const auto access = access_to(server);
  const auto s = polish_settings(kind == 2 ? 100 : 4000);
  std::size_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pipeline::polish::polish_with_model("meet me at five", user_transform(), {}, {}, s, core::SystemClock{}, access));
    ++calls;
  }
  state.counters["requests_per_call"] =
      static_cast<double>(server.requests("POST", kPath).size()) / static_cast<double>(calls);
}
BENCHMARK(FailedCallIsNotRetried)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond);

void ReadAheadAsksForOneToken(benchmark::State& state) {
  FakeServer server;
  server.on("POST", kPath, chat("x"));
  const auto access = access_to(server);
  const auto s = polish_settings(4000);
  const auto clean = settings::builtin_transforms().front();
  for (auto _ : state) {
    auto task = pipeline::polish::build_prompt_ahead(clean, {}, s, access);
    pipeline::polish::prompt_ahead(std::move(*task), core::SystemClock{});
  }
  const auto seen = server.requests("POST", kPath);
  state.counters["max_tokens"] = seen.empty() ? -1.0 : seen.back().json().value("max_tokens", -1.0);
}
BENCHMARK(ReadAheadAsksForOneToken)->Iterations(5)->Unit(benchmark::kMillisecond);

// Arg: the time limit in ms; the server holds its answer for 3 s.
void SlowProviderIsCutOffAtTheLimit(benchmark::State& state) {
  FakeServer server;
  server.on("POST", kPath, chat("late").after(std::chrono::milliseconds(3000)));
  const auto access = access_to(server);
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  const auto s = polish_settings(limit);
  double worst = 0;
  bool all_timed_out = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto out = pipeline::polish::polish_with_model("meet me at five", user_transform(), {}, {}, s, core::SystemClock{}, access);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, ms - static_cast<double>(limit));
    all_timed_out = all_timed_out && out.timed_out;
  }
  state.counters["overshoot_ms"] = worst;
  state.counters["timed_out"] = all_timed_out ? 1 : 0;
}
BENCHMARK(SlowProviderIsCutOffAtTheLimit)->Arg(200)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
