// The dictation worker's two speed goals. Posting a job costs the posting thread (the hotkey
// thread) one clock read and one send into an unbounded queue, and never waits, even while the
// worker is busy with a slow job. And from the key's release to the start of the finishing task:
// the worker stops the capture (joining its thread), moves the pipeline on and hands the job to the
// task runtime, with a fake speech engine standing for the real one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/runtime.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/fake_engine.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/headless/audio_input.hpp"
#include "stt/registry.hpp"

namespace {

using namespace vorbellix;
using Clock = std::chrono::steady_clock;

std::mutex g_m;
std::condition_variable g_cv;
bool g_open = false;
std::atomic<int> g_ran{0};

void slow_job(platform::Shell&) {
  std::unique_lock<std::mutex> l(g_m);
  g_cv.wait(l, [] { return g_open; });
}
void quick_job(platform::Shell&) { g_ran.fetch_add(1); }

// Posting while the worker sits in a slow job: each post returns at once.
void PostWhileTheWorkerIsBusy(benchmark::State& state) {
  auto shell = testing::headless_shell();
  pipeline::DictationWorker worker;
  g_open = false;
  worker.post(*shell, slow_job);
  for (auto _ : state) benchmark::DoNotOptimize(worker.post(*shell, quick_job));
  {
    std::lock_guard<std::mutex> l(g_m);
    g_open = true;
  }
  g_cv.notify_all();
}
BENCHMARK(PostWhileTheWorkerIsBusy);

struct Release {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> finish_started;
};
Release g_release;
std::atomic<bool> g_marker{false};
void marker_job(platform::Shell&) { g_marker = true; }

// The stop as the worker runs it; the finishing task it starts on the task runtime only notes the
// time it began.
void stop_and_note(platform::Shell& app) {
  if (!pipeline::stop_recording(app)) return;
  core::Runtime::global().spawn([] {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> l(g_release.m);
    g_release.finish_started = now;
    g_release.cv.notify_all();
  });
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Down, Start and Up of one dictation after another; the time is taken from the moment Up is
// posted to the moment the finishing task starts on the task runtime.
void KeyReleaseToFinishingTask(benchmark::State& state) {
  core::log::set_level(core::log::Level::Warn);
  auto& loop = core::MainLoop::init();
  auto input = std::make_shared<platform::headless::ScriptedAudioInput>();
  platform::headless::ScriptedDevice mic;
  mic.device = platform::AudioDevice{1, true, std::string("mic-1"), std::string("Mic 1"), platform::fourcc("bltn")};
  input->set_devices({mic});
  input->set_default(1);

  settings::Settings settings;
  settings.stt.active_provider = "bench.engine";
  settings.polish.provider.clear();
  settings.audio.min_recording_ms = 0;
  auto shell = testing::headless_shell();
  auto shared = std::make_shared<pipeline::SharedState>(settings);
  pipeline::manage_shared_state(*shell, shared);
  stt::register_provider(shared->speech, "bench.engine", [](const settings::Settings&) {
    return std::make_unique<pipeline::testing::ScriptedEngine>("bench.engine");
  });
  {
    pipeline::Services s;
    s.input = input;
    s.play_cue = [](audio::feedback::SoundCue, const settings::Sounds&) {};
    s.place_bar = [](platform::Shell&, pipeline::BarLook) {};
    shared->services.publish(std::move(s));
  }

  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      g_marker = false;
      pipeline::run_on_dictation_worker(*shell, pipeline::arm_dictation);
      pipeline::run_on_dictation_worker(*shell, pipeline::begin_dictation);
      pipeline::run_on_dictation_worker(*shell, marker_job);
      while (!g_marker) loop.iterate(false);
      {
        std::lock_guard<std::mutex> l(g_release.m);
        g_release.finish_started.reset();
      }
      const auto released = Clock::now();
      pipeline::run_on_dictation_worker(*shell, stop_and_note);
      std::unique_lock<std::mutex> l(g_release.m);
      g_release.cv.wait(l, [] { return g_release.finish_started.has_value(); });
      us.push_back(std::chrono::duration<double, std::micro>(*g_release.finish_started - released).count());
      // The finishing task would end the dictation; here the next press starts from idle.
      **shared->dictation.pipeline.lock() = pipeline::PipelineState::Idle;
      loop.iterate(false);
    }
  }
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p95_us"] = percentile(us, 0.95);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["dictations"] = static_cast<double>(us.size());
  g_marker = false;
  pipeline::run_on_dictation_worker(*shell, marker_job);
  while (!g_marker) loop.iterate(false);
}
BENCHMARK(KeyReleaseToFinishingTask)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
