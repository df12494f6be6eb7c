// Live translation's two costs.
//
// Model calls and prompt tokens per 100 lines at a steady arrival rate: lines arrive every `gap`
// ms while each model call takes `latency` ms (real time, scaled down); with fewer than four lines
// waiting the newest goes alone, from four on up to twelve share one call. `calls_per_100_lines`
// and `prompt_tokens_per_100_lines` (characters of system and user text / 4) are the results.
//
// The worker's memory after 10,000 lines answered at once: the lines it holds and the answers it
// caches stay at their caps of 400 each however long the meeting runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "meeting/translate/translate.hpp"

namespace {

namespace tr = vorbellix::meeting::translate;
namespace llm = vorbellix::llm;

// Answers every call after `latency`, each line as "[x] text", numbered as it came.
class TranslateBenchModel final : public llm::LlmProvider {
 public:
  explicit TranslateBenchModel(std::chrono::milliseconds latency) : latency_(latency) {}
  std::string_view id() const override { return "bench"; }
  std::string display_name() const override { return "Bench"; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  llm::LlmResult<std::string> complete(const llm::CompletionRequest& r) const override {
    calls.fetch_add(1);
    prompt_chars.fetch_add(r.system.size() + r.user.size());
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
    std::string out;
    std::size_t begin = 0;
    while (begin <= r.user.size()) {
      std::size_t end = r.user.find('\n', begin);
      if (end == std::string::npos) end = r.user.size();
      if (!out.empty()) out += '\n';
      out += r.user.substr(begin, end - begin);
      begin = end + 1;
    }
    return out.find('\n') == std::string::npos ? "[x] " + out : out;
  }
  mutable std::atomic<std::uint64_t> calls{0};
  mutable std::atomic<std::uint64_t> prompt_chars{0};

 private:
  std::chrono::milliseconds latency_;
};

class TranslateBenchSink final : public tr::TranslationSink {
 public:
  void update(const tr::TranslationUpdate& u) override {
    std::lock_guard l(m);
    if (u.status != tr::TranslationStatus::Pending) ++done;
    cv.notify_all();
  }
  void state(const tr::TranslationState&) override {}
  bool wait_done(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return done >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t done = 0;
};

struct TranslateBenchRun {
  tr::WorkerFootprint footprint;
  std::uint64_t calls = 0;
  std::uint64_t prompt_chars = 0;
};

TranslateBenchRun translate_bench_run(std::size_t lines, std::chrono::milliseconds gap, std::chrono::milliseconds latency) {
  auto model = std::make_shared<TranslateBenchModel>(latency);
  auto sink = std::make_shared<TranslateBenchSink>();
  auto inbox = std::make_shared<tr::JobInbox>();
  std::mutex calls_m;
  std::vector<std::thread> call_threads;
  tr::WorkerConfig config;
  config.clock = std::make_shared<vorbellix::core::SystemClock>();
  config.spawn_call = [&](std::function<void()> fn) {
    std::lock_guard l(calls_m);
    call_threads.emplace_back(std::move(fn));
  };
  TranslateBenchRun run;
  std::thread worker([&] { run.footprint = tr::translation_worker("bench", sink, inbox, config); });
  tr::SetTargetJob target;
  target.target = tr::find_translation_target("de");
  target.engine = tr::TranslationEngine{"bench-model", "Bench", tr::EngineKind::Assistant, false, model};
  (void)inbox->push_job(std::move(target));
  for (std::size_t i = 0; i < lines; ++i) {
    const auto start = static_cast<std::int64_t>(i) * 1000;
    (void)inbox->push_job(tr::LineJob{{"Anna", fmt::format("this is spoken line number {} of the meeting", i), std::nullopt, start,
                                       vorbellix::meeting::store::SegmentSource::Mic, static_cast<std::int64_t>(i + 1)}});
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  // Lines that fell out of the 400 kept are never answered; the rest are.
  (void)sink->wait_done(std::min<std::size_t>(lines, tr::kMaxLines));
  inbox->close();
  worker.join();
  for (auto& t : call_threads) t.join();
  run.calls = model->calls.load();
  run.prompt_chars = model->prompt_chars.load();
  return run;
}

void BM_TranslationCallsPer100Lines(benchmark::State& state) {
  const auto gap = std::chrono::milliseconds(state.range(0));
  const auto latency = std::chrono::milliseconds(state.range(1));
  TranslateBenchRun run;
  for (auto _ : state) run = translate_bench_run(100, gap, latency);
  state.counters["calls_per_100_lines"] = static_cast<double>(run.calls);
  state.counters["prompt_tokens_per_100_lines"] = static_cast<double>(run.prompt_chars) / 4.0;
}
// Lines every 20 ms against 5 ms calls (each line alone), every 5 ms against 20 ms calls, every 2 ms
// against 20 ms calls (batches).
BENCHMARK(BM_TranslationCallsPer100Lines)->Args({20, 5})->Args({5, 20})->Args({2, 20})->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TranslationWorkerAfter10000Lines(benchmark::State& state) {
  TranslateBenchRun run;
  for (auto _ : state) run = translate_bench_run(10'000, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  state.counters["lines_held"] = static_cast<double>(run.footprint.lines);
  state.counters["answers_cached"] = static_cast<double>(run.footprint.cache);
  state.counters["statuses"] = static_cast<double>(run.footprint.statuses);
  state.counters["calls"] = static_cast<double>(run.calls);
}
BENCHMARK(BM_TranslationWorkerAfter10000Lines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
