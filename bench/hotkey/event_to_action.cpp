// Time from an X key event to the shortcut's job being posted, over the whole road: XTest input
// into a private X server, the raw event on the tap thread, the blocking-set match and the grab
// decision, the event channel, the hotkey thread's match and the dispatch. Reported as median and
// 99th percentile over 1,000 events, with the number of C++ allocations made on the way; the run
// fails when that number is not zero.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "fakes/x_server.hpp"
#include "hotkey/manager.hpp"
#include "hotkey/service.hpp"
#include "platform/linux/x11_key_tap.hpp"
#include "../support/counting_allocator.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using bench_support::g_allocations;
using bench_support::g_counting;
bool g_allocated = false;

}  // namespace


namespace {

using namespace std::chrono_literals;
using namespace vorbellix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEvents = 1000;
constexpr std::size_t kWarmUp = 40;

class TimingSink final : public hotkey::ActionSink {
 public:
  std::array<Clock::time_point, kEvents + kWarmUp> posted{};
  std::atomic<std::uint32_t> count{0};

  bool pipeline_idle() override { return true; }
  bool is_armed() override { return false; }
  void set_hands_free(bool) override {}
  void post(hotkey::WorkerJob) override {
    const auto i = count.load(std::memory_order_relaxed);
    if (i < posted.size()) posted[i] = Clock::now();
    count.store(i + 1, std::memory_order_release);
    count.notify_all();
  }
  void run_one_shot(const hotkey::HotkeyAction&) override {}
};

void BM_XKeyEventToPostedAction(benchmark::State& state) {
  vorbellix::testing::PrivateXServer server;
  if (server.failure()) {
    state.SkipWithError(server.failure()->c_str());
    return;
  }
  auto sink = std::make_shared<TimingSink>();
  vorbellix::core::threads::Workers workers;
  auto service = hotkey::start_service(
      hotkey::ServiceOptions{platform::linux_x11::make_x11_key_tap(), sink, 120ms}, 5000ms, workers);
  if (!service || !hotkey::manager::bind(**service, hotkey::HotkeyAction::Kind::PushToTalk, "Ctrl+Shift+Space")) {
    state.SkipWithError("the hotkey service did not start");
    return;
  }
  Display* d = XOpenDisplay(nullptr);
  const KeyCode space = XKeysymToKeycode(d, XK_space);
  // The grab is in place once a bound press fires; the modifiers stay down for the whole run.
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), True, CurrentTime);
  XSync(d, False);

  std::vector<double> latency_us(kEvents);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    sink->count.store(0);
    for (std::size_t i = 0; i < kEvents + kWarmUp; ++i) {
      if (i == kWarmUp) {
        g_allocations.store(0);
        g_counting.store(true);
      }
      const auto sent = Clock::now();
      XTestFakeKeyEvent(d, space, i % 2 == 0 ? True : False, CurrentTime);
      XFlush(d);
      const auto want = static_cast<std::uint32_t>(i + 1);
      const auto deadline = sent + 2s;
      for (auto seen = sink->count.load(std::memory_order_acquire); seen < want;
           seen = sink->count.load(std::memory_order_acquire)) {
        if (Clock::now() > deadline) break;
        sink->count.wait(seen, std::memory_order_acquire);
      }
      if (i >= kWarmUp) {
        latency_us[i - kWarmUp] = std::chrono::duration<double, std::micro>(sink->posted[i] - sent).count();
      }
    }
    g_counting.store(false);
    allocations = g_allocations.load();
  }
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), False, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);

  std::sort(latency_us.begin(), latency_us.end());
  state.counters["median_us"] = latency_us[kEvents / 2];
  state.counters["p99_us"] = latency_us[kEvents * 99 / 100];
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) {
    g_allocated = true;
    state.SkipWithError("the event path allocated");
  }
}

BENCHMARK(BM_XKeyEventToPostedAction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The run fails, not only reports, when the event path allocated.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_allocated ? 1 : 0;
}
