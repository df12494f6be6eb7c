// Converting an imported recording: a 10-minute stereo 44.1 kHz MP3 (made by the ffmpeg command line
// from its test source) turned into 16 kHz mono WAV in process, against the same conversion by the
// ffmpeg command line; `ratio_to_cli` is our time over the tool's (process start included).
// Reading an imported transcript as it grows: a plain "[MM:SS] Speaker: text" transcript of 1, 10
// and 60 MB (the import refuses a file of more than 64 MB) read from disk and parsed into lines
// (`read_document_text`), and the same text parsed alone (`parse_plain_transcript`). Time per byte
// should stay flat (linear work); the counters give bytes per second and the process's peak resident
// memory (ru_maxrss, MB) after the run, which should grow in proportion to the file (the file, its text
// and its lines are held whole).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "audio/decode.hpp"
#include "core/time_zone.hpp"
#include "meeting/import/importer.hpp"

namespace {

namespace mi = vorbellix::meeting::importer;

std::string import_bench_transcript(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += fmt::format("[{:02}:{:02}] {}: we talked about item {} and what comes next\n", (i / 60) % 60, i % 60,
                       i % 2 ? "Host" : "Guest", i);
  return out;
}

double import_bench_peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ImportTranscriptFile(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  const auto path = std::filesystem::temp_directory_path() / fmt::format("vx-import-bench-{}-{}.txt", getpid(), state.range(0));
  std::ofstream(path, std::ios::binary) << import_bench_transcript(bytes);
  std::size_t lines = 0;
  const vorbellix::core::SystemTimeZone zone;
  for (auto _ : state) {
    auto outcome = mi::read_document_text(path, zone);
    if (!outcome) state.SkipWithError(outcome.error().c_str());
    else if (auto* l = std::get_if<mi::Lines>(&outcome->content)) lines = l->lines.size();
    benchmark::DoNotOptimize(outcome);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_mb"] = import_bench_peak_mb();
}
BENCHMARK(BM_ImportTranscriptFile)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ParsePlainTranscript(benchmark::State& state) {
  const auto text = import_bench_transcript(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(mi::parse_plain_transcript(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePlainTranscript)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

int import_bench_spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void BM_AudioConversionAgainstFfmpeg(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vx-convert-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const auto mp3 = (dir / "speech.mp3").string();
  if (import_bench_spawn({"ffmpeg", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=600", "-ac",
                          "2", "-b:a", "128k", mp3}) != 0) {
    state.SkipWithError("the ffmpeg command line could not make the MP3");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    if (auto ok = vorbellix::audio::decode_to_mono_wav(mp3, dir / "ours.wav"); !ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
    const auto b = Clock::now();
    if (import_bench_spawn({"ffmpeg", "-y", "-i", mp3, "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", (dir / "tool.wav").string()}) != 0) {
      state.SkipWithError("the ffmpeg command line failed");
      break;
    }
    const auto c = Clock::now();
    ours += std::chrono::duration<double, std::milli>(b - a).count();
    tool += std::chrono::duration<double, std::milli>(c - b).count();
  }
  std::filesystem::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = n > 0 ? ours / n : 0;
  state.counters["ffmpeg_cli_ms"] = n > 0 ? tool / n : 0;
  state.counters["ratio_to_cli"] = tool > 0 ? ours / tool : 0;
}
BENCHMARK(BM_AudioConversionAgainstFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
