// Streaming hands only the new visible suffix to the delta callback: the bytes delivered equal the
// visible length, and the cost grows with the stream's length, not its square (compare the 100 KB
// and 1 MB runs: about ten times apart). The Ollama probe of a closed port ends within its 600 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.hpp"
#include "llm/ollama.hpp"
#include "llm/providers.hpp"

namespace {

using namespace vorbellix;

// Builds the whole reply body up front, one "data:" line of JSON and a blank line per delta.
// Deltas are never cut short, so the text rounds up to a multiple of delta_bytes: 1,048,576 bytes
// in tens becomes 104,858 deltas and 1,048,580 bytes. delta_bytes must not be zero, or the loops
// never end.
std::string sse_body(std::size_t content_bytes, std::size_t delta_bytes, bool think) {
  std::string body;
  auto event = [&](const std::string& content) {
    nlohmann::json choice = {{"delta", {{"content", content}}}};
    body += "data: " + nlohmann::json({{"choices", nlohmann::json::array({choice})}}).dump() + "\n\n";
  };
  if (think) {
    event("<think>");
    // The think block adds a tenth on top of the answer: for 102,400 bytes, 1,024 more deltas of
    // ten.
    for (std::size_t i = 0; i < content_bytes / 10; i += delta_bytes) event(std::string(delta_bytes, 'r'));
    event("</think>");
  }
  for (std::size_t sent = 0; sent < content_bytes; sent += delta_bytes) event(std::string(delta_bytes, 'x'));
  body += "data: [DONE]\n\n";
  return body;
}

void stream_of(benchmark::State& state, bool think) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  testing::FakeServer server;
  // The body is made here, before the timed loop, so its cost stays out of the measurement.
  server.on("POST", "/v1/chat/completions", testing::FakeReply::text(sse_body(bytes, 10, think)));
  llm::Endpoints endpoints;
  endpoints.ollama = server.url("/v1");
  const auto provider = llm::provider_for_id({}, "ollama", endpoints);
  llm::CompletionRequest request;
  request.model = "m";
  request.timeout_ms = 60000;
  std::size_t delivered = 0;
  std::size_t calls = 0;
  std::size_t answer = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counters describe the last stream and not a sum that grows with
    // the iteration count.
    delivered = calls = 0;
    auto got = provider->stream(request, [&](std::string_view d) {
      delivered += d.size();
      ++calls;
    });
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    answer = got->size();
  }
  state.counters["delivered_bytes"] = static_cast<double>(delivered);
  state.counters["answer_bytes"] = static_cast<double>(answer);
  state.counters["delta_calls"] = static_cast<double>(calls);
  // Counts the requested answer size only; JSON framing and think text are left out of the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_StreamTenByteDeltas(benchmark::State& state) { stream_of(state, false); }
void BM_StreamAfterThinkBlock(benchmark::State& state) { stream_of(state, true); }
BENCHMARK(BM_StreamTenByteDeltas)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamAfterThinkBlock)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_OllamaProbeClosedPort(benchmark::State& state) {
  // The inner scope destroys the server before the loop starts, while its address lives on in
  // base.
  std::string base;
  {
    testing::FakeServer gone;
    base = gone.url("/api");
  }
  // Starts true, so a reported 0 can only come from the probe.
  bool reachable = true;
  for (auto _ : state) reachable = llm::ollama::is_reachable("ollama", base);
  state.counters["reachable"] = reachable ? 1 : 0;
}
BENCHMARK(BM_OllamaProbeClosedPort)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
