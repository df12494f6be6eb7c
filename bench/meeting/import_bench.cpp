// Reading an imported transcript as it grows: a plain "[MM:SS] Speaker: text" transcript of 1, 10
// and 100 MB read from disk and parsed into lines (`read_document_text`), and the same text parsed
// alone (`parse_plain_transcript`). Time per byte should stay flat (linear work); the counters give
// bytes per second and the process's peak resident memory (ru_maxrss, MB) after the run, which
// should grow in proportion to the file (the file, its text and its lines are held whole).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "meeting/importer.hpp"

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
  for (auto _ : state) {
    auto outcome = mi::read_document_text(path);
    if (!outcome) state.SkipWithError(outcome.error().c_str());
    else if (auto* l = std::get_if<mi::Lines>(&outcome->content)) lines = l->lines.size();
    benchmark::DoNotOptimize(outcome);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_mb"] = import_bench_peak_mb();
}
BENCHMARK(BM_ImportTranscriptFile)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ParsePlainTranscript(benchmark::State& state) {
  const auto text = import_bench_transcript(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(mi::parse_plain_transcript(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePlainTranscript)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
