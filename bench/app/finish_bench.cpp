// The work left after the key release of a long dictation: with read-ahead pieces covering the
// first 45 s of a 60 s recording, only the 15 s tail reaches the engine. The engine here costs time
// in proportion to the samples it gets, so its share is the model time after the release compared
// with a whole decode; the rest of the finishing task (joins, shaping, gate, history row, posting
// the delivery) is reported as its p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "app/dictation_services.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "fakes/temp_home.hpp"
#include "history/db.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/fake_engine.hpp"
#include "platform/headless/desktop.hpp"

namespace vorbellix::app {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kWhole = 60 * kRate;
constexpr std::size_t kPiece = 15 * kRate;

// Busy for a fixed time per sample, and remembers how long its last call took.
class LinearEngine final : public pipeline::testing::ScriptedEngine {
 public:
  LinearEngine() : ScriptedEngine("test.engine") { answer("and that is the tail", "en"); }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip, const stt::TranscribeOptions& o) override {
    const auto start = Clock::now();
    volatile std::uint64_t sink = 0;
    for (std::size_t i = 0; i < clip.samples.size() * 20; ++i) sink = sink + i;
    last = Clock::now() - start;
    total += last;
    ++count;
    calls.clear();
    return ScriptedEngine::transcribe(std::move(clip), o);
  }
  Clock::duration last{};
  Clock::duration total{};  // summed over the calls since the last reset
  int count = 0;
};

std::shared_ptr<pipeline::PieceTask> ready_piece(std::string text, std::uint32_t index) {
  std::promise<pipeline::PieceOutcome> p;
  p.set_value(pipeline::PieceResult{std::move(text), std::string("en"), index, 0});
  return std::make_shared<pipeline::PieceTask>(pipeline::PieceTask{{}, p.get_future().share()});
}

void BM_PostReleaseWorkOfALongDictation(benchmark::State& bench) {
  core::log::set_level(std::getenv("VX_BENCH_LOG") ? core::log::Level::Info : core::log::Level::Warn);
  core::log::Capture logs;
  vorbellix::testing::TempHome home;
  // What the launch hands the state before any dictation: the finishing task reads the running profile.
  auto account_runtime = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile());
  auto& loop = core::MainLoop::init();
  auto shell = vorbellix::testing::headless_shell();
  settings::Settings settings;
  settings.audio.vad_enabled = false;
  settings.polish.enabled = false;
  settings.history.store_audio = false;
  settings.stt.active_provider = "test.engine";
  auto state = std::make_shared<AppState>(settings, account_runtime);
  manage_state(*shell, state);
  if (auto conn = history::db::open(home.data_home() / "profile"))
    // A state made for this run: its history lock cannot be poisoned yet.
    (void)state->history.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
  auto fake = platform::headless::FakeDesktop::make();
  **state->insertion.desktop.lock() = fake->desktop();
  fake->add_field(fake->add_app(42, std::string("com.example.notes"), std::string("Notes")), "");
  **state->front.front_app.lock() = front_app::FrontApp{std::string("com.example.notes"), std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt};
  pipeline::Services services = *state->services.get();
  services.effects = std::make_shared<DictationEffects>(*shell);
  state->services.publish(std::move(services));
  auto engine = std::make_shared<LinearEngine>();
  const std::vector<float> recording(kWhole, 0.1f);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // Whole decodes, for the comparison.
  std::vector<double> whole;
  for (int i = 0; i < 7; ++i) {
    stt::AudioClip clip;
    clip.samples = recording;
    clip.sample_rate = kRate;
    (void)engine->transcribe(std::move(clip), {});
    whole.push_back(std::chrono::duration<double, std::milli>(engine->last).count());
  }
  const double whole_ms = median(whole);

  std::vector<double> beyond_engine;
  std::vector<double> tails;
  int calls_per_dictation = 0;
  for (auto _ : bench) {
    {
      auto g = state->press.ahead_pieces.lock();
      (*g)->push_back(ready_piece("first piece.", 0));
      (*g)->push_back(ready_piece("second piece.", 1));
      (*g)->push_back(ready_piece("third piece.", 2));
    }
    pipeline::DictationJob job;
    job.settings = settings;
    job.app = shell.get();
    job.timings.mark = Clock::now();
    pipeline::CapturedAudio audio;
    audio.samples = recording;
    audio.sample_rate = kRate;
    audio.piece_end = 3 * kPiece;
    job.audio = std::move(audio);
    job.engine = engine;
    job.recording_ms = 60000;
    job.cancel_generation = state->dictation.cancel_generation.load();
    **state->dictation.pipeline.lock() = pipeline::PipelineState::Transcribing;

    engine->total = {};
    engine->count = 0;
    const auto start = Clock::now();
    finish_dictation(std::move(job));
    const auto took = Clock::now() - start;
    tails.push_back(std::chrono::duration<double, std::milli>(engine->total).count());
    calls_per_dictation = engine->count;
    beyond_engine.push_back(std::chrono::duration<double, std::milli>(took - engine->total).count());
    bench.PauseTiming();
    for (int i = 0; i < 50; ++i) loop.iterate(false);
    bench.ResumeTiming();
  }
  if (std::getenv("VX_BENCH_LOG"))
    for (const auto& r : logs.records())
      if (r.message.starts_with("dictation timing")) std::fprintf(stderr, "%s\n", r.message.c_str());
  std::sort(beyond_engine.begin(), beyond_engine.end());
  auto percentile = [&](std::size_t pct) {
    return beyond_engine[std::min(beyond_engine.size() - 1, beyond_engine.size() * pct / 100)];
  };
  const double tail_ms = median(tails);
  bench.counters["whole_decode_ms"] = whole_ms;
  bench.counters["tail_decode_ms"] = tail_ms;
  bench.counters["engine_calls"] = calls_per_dictation;
  bench.counters["model_share_after_release"] = whole_ms > 0 ? tail_ms / whole_ms : 0;
  bench.counters["beyond_engine_median_ms"] = percentile(50);
  bench.counters["beyond_engine_p95_ms"] = percentile(95);
  bench.counters["beyond_engine_p99_ms"] = percentile(99);
}
void BM_CopyOfTheRecording(benchmark::State& bench) {
  const std::vector<float> recording(kWhole, 0.1f);
  for (auto _ : bench) {
    std::vector<float> copy = recording;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyOfTheRecording)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PostReleaseWorkOfALongDictation)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorbellix::app
