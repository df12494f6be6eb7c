// The bounded waits of the actions on written text, measured on the real clock: the copy chord's
// poll when the application never copies (limit 400 ms after the chord's 100 ms hold), the wait
// for an idle pipeline before a polish (limit 400 ms), and a main-thread hop that nobody serves
// (limit 5 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <thread>

#include "assets/context.hpp"
#include "core/main_loop.hpp"
#include "inject/injectors.hpp"
#include "inject/keycode.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/headless/desktop.hpp"
#include "assets/shell_config.hpp"
#include "platform/headless/shell.hpp"
#include "selection/services.hpp"
#include "selection/internal/polish.hpp"

namespace {

using namespace vorbellix;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The chord is pressed and the pasteboard never changes: the whole 400 ms poll runs.
void BM_CopyPollWhenTheApplicationNeverCopies(benchmark::State& state) {
  core::MainLoop::init();
  auto fake = platform::headless::FakeDesktop::make();
  auto& app = fake->add_app(1, "com.example.notes", "Notes");
  auto field = fake->add_field(app, "some words");
  field->select(0, 4);
  fake->ignores_copy = true;
  inject::OwnedSlots slots;
  platform::Desktop desktop = fake->desktop();
  desktop.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  inject::InsertionState insertion = slots.state(desktop);
  auto backend = inject::open_input_backend(insertion);
  double worst = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(inject::keycode::copy_selection(desktop, **backend));
    const double took = seconds_since(start);
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_CopyPollWhenTheApplicationNeverCopies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A polish pressed while a dictation is still busy: the wait for idle gives up at 400 ms, then the
// run ends at once (nothing to work on).
void BM_WaitForAnIdlePipeline(benchmark::State& state) {
  core::MainLoop::init();
  auto ctx_assets = assets::generate_context(std::make_shared<const assets::AssetProvider>());
  platform::headless::HeadlessShellBuilder builder;
  auto shell = builder.build_headless(assets::shell_config(*ctx_assets));
  auto shared = std::make_shared<pipeline::SharedState>(settings::default_settings());
  pipeline::manage_shared_state(**shell, shared);
  pipeline::apply_pipeline_event(shared->dictation.pipeline, pipeline::PipelineEvent::Press);
  auto fake = platform::headless::FakeDesktop::make();
  fake->add_app(1, "com.example.notes", "Notes");
  inject::OwnedSlots slots;
  inject::LastAiEditSlot edit{"undo"};
  history::HistoryLock history{"history"};
  selection::Services svc{**shell, *shared, slots.state(fake->desktop()), edit, history, {}, {}, {}, {}, {}};
  double worst = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    selection::polish_selection(svc, false);
    const double took = seconds_since(start);
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_WaitForAnIdlePipeline)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A hop to a main loop that never runs: the caller gets its answer (none) after the limit.
void BM_MainThreadWaitWhenNobodyServes(benchmark::State& state) {
  core::MainLoop::init();
  double worst = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread caller([] { benchmark::DoNotOptimize(selection::on_main_answer([] { return 1; })); });
    caller.join();
    const double took = seconds_since(start);
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_MainThreadWaitWhenNobodyServes)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
