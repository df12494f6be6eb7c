// The meeting recorder's work against the audio it handles: five 100 ms ticks of both sources at
// 48 kHz (echo-cancelled, resampled, written and segmented), reported as the fraction of that
// half-second of audio the work took ("of_audio_time"; it must stay far below 1). Then the voice
// labels at stop for 150, 300 and 600 labelled lines; their clustering is cubic in the lines.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <numbers>
#include <random>

#include "../support/temp_root.hpp"
#include "db/query.hpp"
#include "meeting/record/recorder.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/voice_labels.hpp"
#include "meeting/session/state.hpp"

namespace {

using namespace vorbellix;
using namespace vorbellix::meeting;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTick = kRate / 10;

// A frame is speech when it is loud enough: the capture's cost without a model's.
class BenchLoudness final : public audio::VoiceModel {
 public:
  float probability(std::span<const float> frame) override {
    double sum = 0;
    for (float s : frame) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(frame.size())) > 0.02 ? 1.0f : 0.0f;
  }
};

bench_support::TempRoot& bench_root() {
  static bench_support::TempRoot root("vx-recorder-bench");
  return root;
}

void BM_CaptureTicks(benchmark::State& state) {
  const auto factory = [] { return std::make_unique<BenchLoudness>(); };
  auto mic = record::open_pcm_writer(bench_root().path(), record::Source::Microphone, kRate, 0, 0, 0.5f, factory);
  auto other = record::open_pcm_writer(bench_root().path(), record::Source::OtherSide, kRate, 0, 0, 0.5f, factory);
  if (!mic || !other) {
    state.SkipWithError("the .pcm files could not be opened");
    return;
  }
  // Half a second of talk on each side: a tone on the far end, its echo and a voice on the microphone.
  std::vector<float> far(kRate / 2), near(kRate / 2);
  for (std::size_t i = 0; i < far.size(); ++i) {
    far[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate));
    near[i] = 0.4f * far[i] + 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 330.0 * static_cast<double>(i) / kRate));
  }
  record::EchoCanceller ec;
  auto [tx, rx] = record::Channel<record::CaptureEvent>::make();
  for (auto _ : state) {
    for (std::size_t t = 0; t < 5; ++t) {
      const std::span<const float> s(far.data() + t * kTick, kTick), m(near.data() + t * kTick, kTick);
      other->pending.insert(other->pending.end(), s.begin(), s.end());
      record::write_chunk(*other, false, tx);
      record::cancel_echo(ec, s, m, false, *mic, &*other);
      record::write_chunk(*mic, false, tx);
    }
    while (rx.try_recv()) {
    }
  }
  state.counters["of_audio_time"] =
      benchmark::Counter(0.5 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureTicks)->Unit(benchmark::kMillisecond);

void BM_VoiceLabels(benchmark::State& state) {
  static bool home_set = [] {
    const auto home = bench_root().path() / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    return true;
  }();
  (void)home_set;
  MeetingState meetings;
  const std::string id = "0195a1b2-0000-7000-8000-0000000000" + std::to_string(10 + state.range(0) % 90);
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<session::LineVoice> lines;
  {
    auto guard = store::db(meetings.db);
    if (!guard) {
      state.SkipWithError(guard.error().c_str());
      return;
    }
    auto& conn = guard->get()->conn;
    (void)db::execute(conn, "INSERT OR IGNORE INTO meetings (id, started_at, status) VALUES (?1, 0, 'ready')", {id});
    (void)db::execute(conn, "DELETE FROM segments WHERE meeting_id = ?1", {id});
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (std::size_t i = 0; i < n; ++i) {
      (void)db::execute(conn, "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (?1, 'system', 'Them', ?2, ?3, 'x')",
                        {id, static_cast<std::int64_t>(i) * 3000, static_cast<std::int64_t>(i) * 3000 + 2500});
      // Four voices of 256 values, each line's a noisy copy of its speaker's.
      std::vector<float> e(256);
      for (std::size_t k = 0; k < e.size(); ++k) e[k] = (k % 4 == i % 4 ? 1.0f : 0.0f) + noise(rng);
      lines.push_back({std::nullopt, std::move(e), conn.last_insert_rowid(), 2000 + static_cast<std::int64_t>(i % 7) * 100});
    }
  }
  for (auto _ : state) session::apply_voice_labels(meetings, id, lines);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VoiceLabels)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNCubed);

}  // namespace
