// The diarisation pass of the refinement after a meeting.
//
// BM_DiarizeCallAudio/<minutes>: the whole pass (segmentation in 10 s windows every second, one embedding
// per segment, clustering, turns) over 10, 30 and 60 minutes of generated call audio (three voices of
// different pitch taking turns), with the generated refinement graphs named by VX_BENCH_SEGMENTATION_MODEL
// and VX_BENCH_REFINE_VOICE_MODEL (tests/fixtures/make_onnx_models.py writes them as segmentation/model.onnx
// and 3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx); without them it is skipped. `peak_rss_mb` is
// the process's peak resident size afterwards, `turns` what the pass found.
//
// BM_LinkAndVote/<windows>/<speakers>: linking window-local speakers into tracks and voting frames, on
// decoded frame masks alone (the exhaustive permutation search grows with speakers!).
// BM_ClusterSpeakers/<segments>/<voices>: clustering alone, every segment clean and long enough to be an
// anchor (at most 800 are), embeddings scattered around one centre per voice.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "meeting/lines/voice_model.hpp"
#include "meeting/refine/diarize.hpp"

namespace {

namespace lines = vorbellix::meeting::lines;
namespace refine = vorbellix::meeting::refine;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Three voices taking turns every 4 s, in 300 ms syllables with pauses.
std::vector<float> call_audio(std::size_t seconds) {
  std::vector<float> x(seconds * 16000);
  const double pitches[] = {140.0, 260.0, 520.0};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double hz = pitches[(i / 64000) % 3];
    const bool voiced = i % 6400 < 4800;
    x[i] = voiced ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)) : 0.0f;
  }
  return x;
}

void BM_DiarizeCallAudio(benchmark::State& state) {
  const char* segmentation = std::getenv("VX_BENCH_SEGMENTATION_MODEL");
  const char* voice = std::getenv("VX_BENCH_REFINE_VOICE_MODEL");
  if (segmentation == nullptr || voice == nullptr) {
    state.SkipWithError("VX_BENCH_SEGMENTATION_MODEL and VX_BENCH_REFINE_VOICE_MODEL name the generated graphs");
    return;
  }
  const auto audio = call_audio(static_cast<std::size_t>(state.range(0)) * 60);
  std::size_t turns = 0;
  for (auto _ : state) {
    auto opened = lines::open_model_session(segmentation);
    if (!opened) {
      state.SkipWithError(opened.error().text.c_str());
      return;
    }
    auto models = refine::diarize_models(std::move(*opened), [&] { return lines::open_model_session(voice); });
    if (!models) {
      state.SkipWithError(models.error().text.c_str());
      return;
    }
    auto result = refine::diarize(*models, audio, refine::TurnRules{}, [] { return false; });
    vorbellix::stt::local::close_inference_worker(models->worker, models->worker_fed_samples);
    if (!result) {
      state.SkipWithError(result.error().text.c_str());
      return;
    }
    turns = result->turns.size();
  }
  state.counters["turns"] = static_cast<double>(turns);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_DiarizeCallAudio)->Arg(10)->Arg(30)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1);

void BM_LinkAndVote(benchmark::State& state) {
  const auto windows = static_cast<std::size_t>(state.range(0));
  const auto speakers = static_cast<unsigned>(state.range(1));
  // pyannote's geometry: 10 s windows every second, 589 frames of 270 samples.
  refine::SegmentationGeometry g{.window_size = 160'000, .step = 16'000, .receptive_field_shift = 270,
                                 .receptive_field_size = 991, .num_speakers = speakers, .powerset_max_classes = 2};
  std::vector<std::vector<std::uint8_t>> masks(windows, std::vector<std::uint8_t>(589, 0));
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t f = 0; f < 589; ++f) {
      const std::size_t frame = w * 59 + f;  // a global frame, about
      masks[w][f] = static_cast<std::uint8_t>(1u << ((frame / 400 + w) % speakers));
    }
  }
  const std::uint64_t length = static_cast<std::uint64_t>(windows - 1) * g.step + g.window_size;
  std::size_t segments = 0;
  for (auto _ : state) {
    const auto tracks = refine::link_tracks(masks, g);
    segments = refine::vote_segments(masks, tracks, g, length).size();
  }
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_LinkAndVote)->ArgsProduct({{600, 3600}, {3, 5, 8}})->Unit(benchmark::kMillisecond);

void BM_ClusterSpeakers(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto voices = static_cast<std::size_t>(state.range(1));
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<std::vector<float>> centres(voices, std::vector<float>(192));
  for (auto& c : centres) {
    for (float& v : c) v = noise(rng) * 6.0f;
  }
  std::vector<refine::SpeechSegment> segments;
  std::vector<std::vector<float>> embeddings;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = static_cast<std::int64_t>(i) * 3'000;
    segments.push_back({i, start, start + 2'500});
    std::vector<float> e = centres[i % voices];
    float norm = 0.0f;
    for (float& v : e) {
      v += noise(rng);
      norm += v * v;
    }
    for (float& v : e) v /= std::sqrt(norm);
    embeddings.push_back(std::move(e));
  }
  for (auto _ : state) benchmark::DoNotOptimize(refine::cluster_speakers(segments, embeddings));
}
BENCHMARK(BM_ClusterSpeakers)->ArgsProduct({{100, 400, 800, 1600}, {2, 6}})->Unit(benchmark::kMillisecond);

}  // namespace
