// The feedback log excerpt as the log grows: only the last 2 MiB of the newest log file are read,
// so the time per excerpt stays flat from a 2 MiB to a 200 MiB log.
//
// BM_LogExcerpt/N: a log of N MiB of matching lines (the program's own targets, with addresses,
// e-mail addresses and tokens to redact); one excerpt per iteration. The counter excerpt_bytes is
// the excerpt's size (at most 204,800).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <string>

#include "feedback/feedback.hpp"
#include "../support/temp_root.hpp"

namespace {

using namespace vorbellix;

bench_support::TempRoot& root() {
  static bench_support::TempRoot r("vx-feedback-bench");
  return r;
}

// One folder per size, each with one log file, written once.
std::filesystem::path log_folder(int mib) {
  static std::map<int, std::filesystem::path> made;
  if (auto it = made.find(mib); it != made.end()) return it->second;
  const auto folder = root().path() / fmt::format("logs-{}", mib);
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / "Vorbellix.log", std::ios::binary);
  const std::size_t want = static_cast<std::size_t>(mib) * 1024 * 1024;
  std::size_t written = 0;
  for (std::size_t i = 0; written < want; ++i) {
    const std::string line = fmt::format(
        "[2026-12-17][10:{:02}:{:02}][INFO][vorbellix_lib::pipeline] dictation {} saved to /home/ada/notes/{}.txt for "
        "ada@example.com with Bearer abcdefghijklmnopqrstuvwxyz0123456789 via https://api.example.com/v1?code={}\n",
        (i / 60) % 60, i % 60, i, i, i);
    out << line;
    written += line.size();
  }
  made[mib] = folder;
  return folder;
}

void BM_LogExcerpt(benchmark::State& state) {
  const auto folder = log_folder(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto excerpt = feedback::read_log_excerpt(folder, std::string("/home/ada"));
    bytes = excerpt ? excerpt->size() : 0;
    benchmark::DoNotOptimize(excerpt);
  }
  state.counters["excerpt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LogExcerpt)->Arg(2)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
