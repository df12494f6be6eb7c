// A direct command's round trip in the headless shell: from the page call (the access gate, the
// dispatcher's match, argument reading, the body) to the answer's JSON text. Reported per command
// as the median and the 99th percentile of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "assets/context.hpp"
#include "assets/shell_config.hpp"
#include "commands/settings.hpp"
#include "platform/headless/shell.hpp"

namespace {

using namespace vorbellix;
using core::json::Json;

// Measures page-style command calls through a headless shell that is built once and shared by the
// captures. Construction registers the settings commands, wraps the dispatcher as the shell's
// invoke handler and runs the shell; round_trip then invokes commands by name and times each call.
// The members are the state the commands work on, so whatever one call changes there is still in
// place for the next benchmark.
struct World {
  core::Guarded<settings::Settings> tree{"settings", settings::default_settings()};
  commands::settings_commands::BarTiming bar{"bar requested"};
  core::Guarded<pipeline::PipelineState> pipeline{"pipeline", pipeline::PipelineState::Idle};
  std::atomic<bool> card{false};
  std::shared_ptr<commands::Dispatcher> dispatcher = std::make_shared<commands::Dispatcher>();
  std::shared_ptr<platform::headless::HeadlessShell> shell;
  core::threads::Workers workers;
  core::SystemClock clock;

  World() {
    // The lambda captures this, so the object must stay at its address for as long as the
    // dispatcher can call it; the static local in round_trip sees to that.
    commands::settings_commands::register_settings_commands(*dispatcher, [this](platform::Shell& app, std::string_view) {
      return std::expected<commands::settings_commands::Services, std::string>(commands::settings_commands::Services{
          .app = app,
          .running = settings::RunningSettings{tree, {}},
          .bar_requested_at = bar,
          .pipeline = pipeline,
          .card_open = card,
          .refresh_bar = {},
          .refresh_tray = {},
          .set_activation_policy = {},
          .set_content_protection = {},
          .set_window_appearance = {},
          .play_cue = {},
          .workers = workers,
          .clock = clock,
      });
    });
    platform::headless::HeadlessShellBuilder builder;
    builder.invoke_handler(commands::command_handler(dispatcher));
    auto context = assets::generate_context(std::make_shared<const assets::AssetProvider>());
    shell = *builder.build_headless(assets::shell_config(*context));
    shell->run({});
  }
};

void round_trip(benchmark::State& state, const char* command, Json args) {
  // Built on the first call, ahead of the timing loop, so setup enters no sample.
  static World world;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = world.shell->invoke_text("main", command, args);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(answer);
    // Storing the sample comes after t1, so the counters leave it out, while the library's own
    // time per iteration includes it.
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  // With 1,000 samples this picks index 990 of the sorted list; with a single sample both counters
  // show that one.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

BENCHMARK_CAPTURE(round_trip, pipeline_state, "pipeline_state", Json::object());
BENCHMARK_CAPTURE(round_trip, set_menu_open, "set_menu_open", Json{{"open", false}, {"dictating", false}});
BENCHMARK_CAPTURE(round_trip, get_settings, "get_settings", Json::object());
BENCHMARK_CAPTURE(round_trip, not_in_the_table, "no_such_command", Json::object());

}  // namespace
