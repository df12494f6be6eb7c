// The labels thread's work per second of other-side audio: each 12-second stretch is labelled as thread
// "meeting-labels" labels it (split into voice turns: one embedding per 1.5 s window every 0.5 s and one per
// segment; then every turn embedded once more and assigned to a voice cluster), all embeddings on the voice
// model's inference worker. Run pinned to 2 cores (taskset -c 0-1). `seconds_per_audio_second` must stay
// well below 1, or the labels queue grows without end.
//
// The hour benchmark feeds 3600 s of audio through one handle: `worker_restarts` is how often the worker
// was replaced (counted per stretch in which it happened; once per 960,000 samples), `peak_rss_mb` the process's peak resident size afterwards.
// The model is the generated test graph named by VX_BENCH_VOICE_MODEL (tests/fixtures/make_onnx_models.py
// writes it as wespeaker_en_voxceleb_resnet34.onnx); without it the benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <vector>

#include "meeting/lines/voice_model.hpp"
#include "meeting/live/speaker_tracker.hpp"
#include "stt/local/model_runner.hpp"

namespace {

namespace lines = vorbellix::meeting::lines;
namespace live = vorbellix::meeting::live;

std::optional<lines::VoiceModelHandle> bench_voice_handle() {
  const char* path = std::getenv("VX_BENCH_VOICE_MODEL");
  if (path == nullptr) return std::nullopt;
  auto session = vorbellix::stt::local::open_model_file(path, {.intra_op_threads = 2, .allow_spinning = false});
  if (!session) return std::nullopt;
  return lines::voice_model_handle(std::move(*session));
}

// Two voices of different pitch taking turns every 3 s, in 300 ms syllables.
std::vector<float> bench_two_voices(std::size_t seconds) {
  std::vector<float> x(seconds * 16000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double hz = (i / 48000) % 2 == 0 ? 180.0 : 2200.0;
    const bool voiced = i % 6400 < 4800;
    x[i] = voiced ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)) : 0.0f;
  }
  return x;
}

std::uint64_t label_stretches(live::SpeakerTracker& tracker, const std::vector<float>& audio) {
  constexpr std::size_t kStretch = 12 * 16000;
  std::uint64_t restarts = 0;
  std::int64_t next_key = live::kFirstProvisionalKey;
  for (std::size_t from = 0; from + kStretch <= audio.size(); from += kStretch) {
    const auto start_ms = static_cast<std::int64_t>(from / 16);
    live::LabelStretch stretch{std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(from),
                                                      audio.begin() + static_cast<std::ptrdiff_t>(from + kStretch)),
                                   start_ms, start_ms + 12000, -1};
    const std::uint64_t before = tracker.voice_model->worker_fed_samples;
    benchmark::DoNotOptimize(live::label_stretch(tracker, std::move(stretch), next_key, nullptr));
    if (tracker.voice_model->worker_fed_samples < before) ++restarts;
  }
  return restarts;
}

std::optional<live::SpeakerTracker> bench_tracker() {
  auto handle = bench_voice_handle();
  if (!handle) return std::nullopt;
  live::SpeakerTracker tracker;
  tracker.voice_model = std::move(*handle);
  return tracker;
}

void BM_LabelsPerAudioSecond(benchmark::State& state) {
  auto tracker = bench_tracker();
  if (!tracker) {
    state.SkipWithError("set VX_BENCH_VOICE_MODEL to the generated voice model");
    return;
  }
  const auto audio = bench_two_voices(60);
  double busy = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    label_stretches(*tracker, audio);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["seconds_per_audio_second"] = busy / (60.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LabelsPerAudioSecond)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LabelsOverAnHour(benchmark::State& state) {
  auto tracker = bench_tracker();
  if (!tracker) {
    state.SkipWithError("set VX_BENCH_VOICE_MODEL to the generated voice model");
    return;
  }
  const auto audio = bench_two_voices(600);
  std::uint64_t restarts = 0;
  for (auto _ : state) {
    for (int block = 0; block < 6; ++block) restarts += label_stretches(*tracker, audio);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["worker_restarts"] = static_cast<double>(restarts);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LabelsOverAnHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
