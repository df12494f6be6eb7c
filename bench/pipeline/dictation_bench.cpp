// The dictation worker's two speed goals. Posting a job costs the posting thread (the hotkey
// thread) one clock read and one send into an unbounded queue, and never waits, even while the
// worker is busy with a slow job. And from the key's release to the finishing task at work: the
// worker raises the capture's stop flag and moves the pipeline on, the capture thread drains the
// last samples, and the finishing task on the task runtime hands them to a fake speech engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/runtime.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/dictation/app_effects.hpp"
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
  const std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
  pipeline::DictationWorker worker{clock};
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

std::atomic<bool> g_marker{false};
void marker_job(platform::Shell&) { g_marker = true; }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The application's effects, none of which a dictation that ends at the engine reaches.
struct NoEffects final : pipeline::AppEffects {
  void run_command_mode(std::string, pipeline::CommandTarget) override {}
  void run_assistant(std::string, std::optional<std::string>) override {}
  void offer_free_model() override {}
  std::string clipboard_text() override { return {}; }
  pipeline::CodeEditorText adapt_to_code_editor(const std::string&, const front_app::FrontApp&,
                                                const settings::Settings&) override {
    return {};
  }
  void remember_ai_edit(std::string, std::string) override {}
  void record_usage(std::uint64_t) override {}
  void watch_corrections(std::int64_t, const settings::Settings&) override {}
};

// When the finishing task handed the recording to the engine, and how many samples it got.
struct Reached {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
  std::size_t samples = 0;
};

// Down, Start and Up of one dictation after another, the Up as the shortcut posts it
// (stop_dictation); the time is taken from the moment Up is posted to the moment the finishing task
// hands the recording to the engine. The engine hears nothing, so the dictation ends there. The
// last 10 ms of audio arrive just before the release: they must reach the engine too.
void KeyReleaseToFinishingTask(benchmark::State& state) {
  core::log::set_level(core::log::Level::Error);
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
  settings.audio.vad_enabled = false;
  auto shell = testing::headless_shell();
  auto shared = std::make_shared<pipeline::SharedState>(settings);
  pipeline::manage_shared_state(*shell, shared);
  auto reached = std::make_shared<Reached>();
  stt::register_provider(shared->speech, "bench.engine", [reached](const settings::Settings&) {
    auto engine = std::make_unique<pipeline::testing::ScriptedEngine>("bench.engine");
    engine->answer("", "en");
    auto* seen = engine.get();
    engine->on_call = [reached, seen] {
      const auto now = Clock::now();
      std::lock_guard<std::mutex> l(reached->m);
      reached->at = now;
      reached->samples = seen->calls.back().samples;
      reached->cv.notify_all();
    };
    return engine;
  });
  {
    pipeline::Services s;
    s.input = input;
    s.play_cue = [](audio::feedback::SoundCue, const settings::Sounds&) {};
    s.place_bar = [](platform::Shell&, pipeline::BarLook) {};
    s.effects = std::make_shared<NoEffects>();
    shared->services.publish(std::move(s));
  }
  // 30 ms at 48 kHz: 20 ms while recording, the last 10 ms just before the release.
  const std::vector<float> early(960, 0.25f), last(480, 0.25f);
  constexpr std::size_t kHeard = 1440 / 3;  // at 16 kHz

  std::vector<double> us;
  std::size_t short_tails = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      g_marker = false;
      pipeline::run_on_dictation_worker(*shell, pipeline::arm_dictation);
      pipeline::run_on_dictation_worker(*shell, pipeline::begin_dictation);
      pipeline::run_on_dictation_worker(*shell, marker_job);
      while (!g_marker) loop.iterate(false);
      input->latest_stream(1)->deliver(early);
      {
        std::lock_guard<std::mutex> l(reached->m);
        reached->at.reset();
      }
      input->latest_stream(1)->deliver(last);
      const auto released = Clock::now();
      pipeline::run_on_dictation_worker(*shell, pipeline::stop_dictation);
      {
        std::unique_lock<std::mutex> l(reached->m);
        reached->cv.wait(l, [&] { return reached->at.has_value(); });
        us.push_back(std::chrono::duration<double, std::micro>(*reached->at - released).count());
        if (reached->samples < kHeard) ++short_tails;
      }
      // The finishing task ends the dictation (nothing was heard); the next press starts from idle.
      while (pipeline::read_pipeline_state(shared->dictation.pipeline) != pipeline::PipelineState::Idle)
        loop.iterate(false);
    }
  }
  if (short_tails != 0) state.SkipWithError("the last samples did not reach the engine");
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
