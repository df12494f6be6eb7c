// The live transcript's two costs.
//
// Decodes per second of continuous speech: one source speaks without a pause for 60 s of virtual
// time while the recorder reports the growing stretch every 100 ms; a fake engine takes the given
// latency (on the same virtual clock) for every decode. The re-decode rule bounds the count: no
// more than one decode per 400 ms of new speech, four times the latency past 300 ms, none again
// past 1000 ms. `decodes_per_speech_second` is the result; wall time is the loop's own overhead.
//
// Store time per line: a line of each source stored (with the other side's echo cut from the
// microphone) into a meeting that already holds 100 or 10,000 lines. Only the last 30 s of lines
// are compared, so the time per line stays flat as the meeting grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/clock.hpp"
#include "db/query.hpp"
#include "meeting/live/live.hpp"
#include "meeting/store/store.hpp"

namespace {

namespace ms = vorbellix::meeting::session;
namespace ml = vorbellix::meeting::live;
using vorbellix::meeting::record::CaptureEvent;
using vorbellix::meeting::record::Channel;

class BenchSink final : public ml::LiveLineSink {
 public:
  void line_stored(const vorbellix::meeting::store::Segment&, const std::optional<std::string>&, ml::LineChange) override {}
  void line_removed(std::string_view, std::int64_t) override {}
  void preview(const ml::LinePreview&) override {}
  void line_transcribed(const std::optional<std::string>&, std::string_view) override {}
  void report_transcription_failure(std::string_view) override {}
  vorbellix::settings::Dictionary dictionary_settings() override { return {}; }
  void line_written(bool, std::int64_t, std::int64_t, std::uint64_t) override {}
  void timing(ml::TimingStage, std::uint64_t, std::chrono::nanoseconds) override {}
};

constexpr const char* kBenchMeeting = "0195a1b2-0000-7000-8000-0000000000b1";

void BM_DecodesPerSpeechSecond(benchmark::State& state) {
  const auto latency = std::chrono::milliseconds(state.range(0));
  constexpr std::int64_t kSpeechMs = 60'000;
  std::int64_t decodes = 0;
  for (auto _ : state) {
    auto clock = std::make_shared<vorbellix::core::ManualClock>();
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t idle = 0;
    bool finished = false;
    std::int64_t count = 0;
    auto [tx, rx] = Channel<CaptureEvent>::make();
    ml::LivePipelineConfig config;
    config.meeting_id = kBenchMeeting;
    config.sink = std::make_shared<BenchSink>();
    config.clock = clock;
    config.decoder = [&] {
      return ml::LiveDecoder([&](const ml::DecodeRequest&, std::function<void(ml::LineOutcome)> done) {
        ++count;
        clock->advance(latency);
        done(std::optional<ml::TranscribedLine>(ml::TranscribedLine{"words", std::nullopt, 255}));
      });
    };
    config.idle = [&] {
      std::lock_guard l(m);
      ++idle;
      cv.notify_all();
    };
    const auto began = clock->steady();
    std::thread loop([&, rx = std::move(rx)]() mutable {
      (void)ml::run_live_pipeline(std::move(config), std::move(rx));
      std::lock_guard l(m);
      finished = true;
      cv.notify_all();
    });
    auto settle = [&](std::uint64_t before) {
      std::unique_lock l(m);
      cv.wait(l, [&] { return idle > before || finished; });
    };
    settle(0);
    for (;;) {
      const std::int64_t heard =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady() - began).count() + 100;
      if (heard > kSpeechMs) break;
      clock->advance(std::chrono::milliseconds(100));
      CaptureEvent e;
      e.kind = CaptureEvent::Kind::PartialSpeech;
      e.speech = {0, std::vector<float>(16, 0.0f), 0, heard};
      std::uint64_t before;
      {
        std::lock_guard l(m);
        before = idle;
      }
      tx.send(std::move(e));
      settle(before);
    }
    tx.release();
    loop.join();
    decodes = count;
  }
  state.counters["decodes_per_speech_second"] = static_cast<double>(decodes) / (kSpeechMs / 1000.0);
}
BENCHMARK(BM_DecodesPerSpeechSecond)->Arg(50)->Arg(250)->Arg(350)->Arg(600)->Arg(1001)->Unit(benchmark::kMillisecond);

struct BenchStore {
  std::filesystem::path dir;
  vorbellix::meeting::store::MeetingDbCell cell{"meetings database"};
  ml::LiveState live;
  std::int64_t next_ms = 0;

  explicit BenchStore(std::int64_t lines) {
    dir = std::filesystem::temp_directory_path() / ("vx-live-bench-" + std::to_string(::getpid()) + "-" + std::to_string(lines));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    live.clock = std::make_shared<vorbellix::core::SystemClock>();
    auto opened = vorbellix::meeting::store::open(dir / "meetings.sqlite", vorbellix::core::SystemClock{});
    if (!opened) throw std::runtime_error(opened.error().message());
    (void)vorbellix::db::execute(opened->conn, "INSERT INTO meetings (id, started_at, status) VALUES (?1, 0, 'recording')",
                                 {std::string(kBenchMeeting)});
    *cell.lock_ignoring_poison() = std::move(*opened);
    live.meeting_id = kBenchMeeting;
    live.sink = std::make_shared<BenchSink>();
    live.db = &cell;
    for (std::int64_t i = 0; i < lines; i += 2) store_pair();
  }
  ~BenchStore() {
    cell.lock_ignoring_poison()->reset();
    std::filesystem::remove_all(dir);
  }
  // One line of the other side and, overlapping it, a microphone line that repeats part of it.
  void store_pair() {
    const std::int64_t t = next_ms;
    next_ms += 4000;
    (void)ml::persist_live_line(live, {}, ml::LiveLine{1, std::nullopt, std::nullopt, "we should move the release to friday morning", t, t + 2500});
    (void)ml::persist_live_line(live, {}, ml::LiveLine{0, std::nullopt, std::nullopt, "ok we should move the release to friday then", t + 500, t + 3500});
  }
};

void BM_StoreTimePerLine(benchmark::State& state) {
  BenchStore store(state.range(0));
  for (auto _ : state) store.store_pair();
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["window_lines"] = static_cast<double>(store.live.mic_lines.lines.size() + store.live.other_lines.lines.size());
}
BENCHMARK(BM_StoreTimePerLine)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
