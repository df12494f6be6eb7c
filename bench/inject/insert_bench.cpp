// How long a clipboard paste holds the main thread (the chord's 100 ms hold plus the paste
// delay, nothing more), and how much of a huge editor tree the editor-context read touches.
#include <benchmark/benchmark.h>

#include <chrono>

#include "context/editor_read.hpp"
#include "core/json.hpp"
#include "core/main_loop.hpp"
#include "inject/injectors.hpp"
#include "platform/headless/desktop.hpp"

namespace {

using namespace vorbellix;

void BM_PasteBlocksTheMainThread(benchmark::State& st) {
  core::MainLoop::init();
  auto fake = platform::headless::FakeDesktop::make();
  auto& app = fake->add_app(1, "com.example.notes", "Notes");
  fake->add_field(app, "");
  platform::Desktop desktop = fake->desktop();
  desktop.sleep = {};  // the real clock: this is what the main thread waits
  inject::OwnedSlots slots;
  auto state = slots.state(desktop);
  settings::Settings settings;
  settings.injection.paste_delay_ms = static_cast<std::uint64_t>(st.range(0));
  double worst = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto done = inject::inject_with_fallback(state, inject::InjectionStrategy::Clipboard, "hello", settings);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(done);
    worst = std::max(worst, ms);
  }
  st.counters["budget_ms"] = 100.0 + static_cast<double>(st.range(0));
  st.counters["worst_ms"] = worst;
}
BENCHMARK(BM_PasteBlocksTheMainThread)->Arg(40)->Arg(200)->Iterations(10)->Unit(benchmark::kMillisecond);

// An editor window of 20,000 elements with huge code areas and a tree deeper than the limit.
void BM_EditorContextReadIsBounded(benchmark::State& st) {
  using platform::headless::FakeElement;
  auto fake = platform::headless::FakeDesktop::make();
  auto& app = fake->add_app(2, "com.microsoft.VSCode", "Code", "main.ts \u2014 big");
  std::string code;
  for (int i = 0; code.size() < 200'000; ++i) code += "valueNumber" + std::to_string(i) + " = otherThing" + std::to_string(i % 500) + ";\n";
  auto deep = app.window;
  for (int d = 0; d < 100; ++d) deep = deep->add(std::make_shared<FakeElement>("AXGroup"));
  for (int i = 0; i < 20'000; ++i) {
    auto e = app.window->add(std::make_shared<FakeElement>(i % 50 == 0 ? "AXTextArea" : "AXRow"));
    if (i % 50 == 0) {
      e->value = code;
    } else {
      e->texts["AXDescription"] = "file" + std::to_string(i) + ".ts, Editor Group 1";
    }
  }
  platform::Desktop desktop = fake->desktop();
  desktop.sleep = [](std::chrono::milliseconds) {};  // the 300 ms between passes are not the cost measured
  std::size_t files = 0, names = 0;
  for (auto _ : st) {
    auto ctx = context::read_editor(desktop, nullptr, "com.microsoft.VSCode", 2);
    files = ctx ? ctx->files.size() : 0;
    names = ctx ? ctx->names.size() : 0;
    benchmark::DoNotOptimize(ctx);
  }
  st.counters["files"] = static_cast<double>(files);  // at most 100
  st.counters["names"] = static_cast<double>(names);  // at most 300
}
BENCHMARK(BM_EditorContextReadIsBounded)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
