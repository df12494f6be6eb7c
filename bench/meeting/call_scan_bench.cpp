// Call detection's two costs.
//
// A scan pass with 1, 10 and 50 applications open, each with one window of tabs and a small page,
// one browser in front on a Meet call and one process recording: `reads` counts the element-tree
// reads of one pass (each a message to another program on a real desktop), wall time is the pass.
//
// A page walk against a browser that answers each read after 50 ms: the walk ends at its time
// budget (3 s) with what it has read, whatever the size of the page; `walk_ms` is its length.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "meeting/calls/detect.hpp"
#include "platform/call_apps.hpp"
#include "platform/headless/tree_element.hpp"

namespace {

namespace md = vorbellix::meeting::calls::detect;
using vorbellix::core::json::Json;
using vorbellix::platform::headless::ScriptedCallApps;
using vorbellix::platform::headless::TreeAccessibility;
using vorbellix::platform::headless::TreeElement;
using vorbellix::platform::headless::TreeStats;

Json bench_window(int n, bool meet) {
  Json tabs = Json::array();
  for (int t = 0; t < 5; ++t) tabs.push_back({{"role", "AXRadioButton"}, {"title", "Tab " + std::to_string(t)}});
  Json page = Json::array();
  for (int b = 0; b < 30; ++b) page.push_back({{"role", "AXButton"}, {"title", "control " + std::to_string(b)}});
  if (meet) page.push_back({{"role", "AXButton"}, {"title", "Leave call"}});
  const std::string url = meet ? "https://meet.google.com/abc-defg-hij" : "https://example.com/" + std::to_string(n);
  return {{"role", "AXWindow"},
          {"title", meet ? "Meet - abc-defg-hij - Google Chrome" : "Window " + std::to_string(n)},
          {"children", Json::array({{{"role", "AXTabGroup"}, {"tabs", tabs}}, {{"role", "AXWebArea"}, {"url", url}, {"children", page}}})}};
}

void BM_ScanPass(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  auto stats = std::make_shared<TreeStats>();
  auto ax = std::make_shared<TreeAccessibility>();
  auto desk = std::make_shared<ScriptedCallApps>();
  for (int i = 0; i < apps; ++i) {
    const std::int32_t pid = 100 + i;
    const bool browser = i == 0;
    desk->apps.push_back({pid, browser ? "org.chromium.chromium" : "org.example.app" + std::to_string(i), "App"});
    ax->apps[pid] = TreeElement::from_json({{"role", "AXApplication"}, {"windows", Json::array({bench_window(i, browser)})}}, stats);
  }
  desk->front = 100;
  desk->mic = {{100, "chromium", "org.chromium.chromium"}};
  md::CallSystem system;
  system.clock = std::make_shared<vorbellix::core::SystemClock>();
  system.titles = std::make_shared<const md::TitlePatterns>();
  system.ax = ax;
  system.apps = desk;
  md::CallScanState scan;
  (void)md::scan_for_call(system, scan);  // the call is known from here on
  int reads = 0, passes = 0;
  for (auto _ : state) {
    stats->reads = 0;
    benchmark::DoNotOptimize(md::scan_for_call(system, scan));
    reads += stats->reads;
    ++passes;
  }
  state.counters["reads"] = passes ? static_cast<double>(reads) / passes : 0;
}
BENCHMARK(BM_ScanPass)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_SlowPageWalk(benchmark::State& state) {
  auto stats = std::make_shared<TreeStats>();
  auto ax = std::make_shared<TreeAccessibility>();
  ax->apps[100] = TreeElement::from_json({{"role", "AXApplication"}, {"windows", Json::array({bench_window(0, true)})}}, stats);
  for (int i = 0; i < 2000; ++i)  // a long page: read at 50 ms a read it would take minutes
    std::static_pointer_cast<TreeElement>(ax->apps[100]->windows[0]->kids[1])->add(std::make_shared<TreeElement>(stats, "AXGroup"));
  md::CallSystem system;
  system.clock = std::make_shared<vorbellix::core::SystemClock>();
  system.ax = ax;
  system.apps = std::make_shared<ScriptedCallApps>();
  stats->delay = std::chrono::milliseconds(50);
  double longest = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(md::walk_meeting_page(system, 100, md::CallPlatform::GoogleMeet, "https://meet.google.com/abc-defg-hij", "abc-defg-hij"));
    longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["walk_ms"] = longest;
}
BENCHMARK(BM_SlowPageWalk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
