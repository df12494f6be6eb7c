// The bar cursor watcher's main-thread work against its 60 ms period: the probe (the `hud`
// panel's frame and the pointer, read where the watcher's hop runs it) and one whole pass with the
// pointer over the bar (the probe, the hover bookkeeping and the "hud://cursor" event to the web
// views). Reported per call and as the share of the period ("period_share").
#include <benchmark/benchmark.h>

#include <memory>

#include "assets/context.hpp"
#include "assets/shell_config.hpp"
#include "commands/watchers.hpp"
#include "platform/headless/shell.hpp"
#include "platform/plugins/panel_install.hpp"
#include "platform/plugins/panels.hpp"

namespace {

using namespace vorbellix;

std::shared_ptr<platform::headless::HeadlessShell> bar_shell() {
  platform::headless::HeadlessShellBuilder builder;
  builder.plugin(std::make_unique<platform::plugins::PanelPlugin>());
  auto ctx = assets::generate_context(std::make_shared<const assets::AssetProvider>());
  auto shell = builder.build_headless(assets::shell_config(*ctx));
  (*shell)->run({});
  platform::PanelSpec spec;
  spec.label = "hud";
  (void)platform::plugins::convert_to_panel(**shell, spec, "");
  (void)platform::plugins::panel_by_label(**shell, "hud")->set_frame({696, 18, 48, 14});
  (*shell)->set_mouse_location(platform::ScreenPoint{720, 25});
  return *shell;
}

void share_of_period(benchmark::State& state) {
  state.counters["period_share"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * std::chrono::duration<double>(commands::kCursorPeriod).count(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CursorProbe(benchmark::State& state) {
  auto shell = bar_shell();
  for (auto _ : state) benchmark::DoNotOptimize(commands::probe_hud_cursor(*shell));
  share_of_period(state);
}
BENCHMARK(BM_CursorProbe);

void BM_CursorPassOverTheBar(benchmark::State& state) {
  auto shell = bar_shell();
  commands::CursorWatchServices svc{
      .app = *shell,
      .pipeline_idle = [] { return true; },
      .hover = [](bool) {},
      .probe = [&shell]() -> core::Result<commands::CursorProbe> { return commands::probe_hud_cursor(*shell); },
  };
  commands::CursorWatchState watch;
  for (auto _ : state) commands::cursor_watch_pass(svc, watch);
  share_of_period(state);
}
// The headless shell keeps every event it sends, so the pass runs a fixed number of times.
BENCHMARK(BM_CursorPassOverTheBar)->Iterations(20000);

}  // namespace
