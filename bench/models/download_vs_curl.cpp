// A model download against curl fetching the same file: a 200 MB generated file served on
// 127.0.0.1 by a server in a process of its own; each client runs in a fresh process, so its peak
// resident memory (ru_maxrss) is its own. Reports both times and peaks and their ratios (ours / curl).
// VX_BENCH_DOWNLOAD_MB changes the size.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/server_process.hpp"
#include "core/sha256.hpp"
#include "models/download.hpp"

namespace fs = std::filesystem;
using namespace vorbellix;

namespace {

// Measures this project's model download against curl by giving each client its own process and
// reading its time and peak memory from the kernel. The benchmark writes a pseudo-random source
// file, hashes it, serves it from a server process, then runs the two clients one after the other.
// For its own client it executes this same binary again with VX_BENCH_CHILD_* set. The kChild
// initialiser sees those variables before main, downloads and exits, so such a process never
// reaches the benchmarks.
constexpr std::string_view kRepo = "bench/big-model";
constexpr std::string_view kRevision = "0000000000000000000000000000000000000000";
constexpr std::string_view kFile = "big.bin";

// Child mode: download the file described by the environment into the models folder, exit 0 on
// success. Runs before main so that the process holds nothing of the benchmark library's state.
[[maybe_unused]] const bool kChild = [] {
  // Without this variable the process is the benchmark itself and goes on to main. When it is set,
  // the SHA and SIZE variables must be set too, as they are read without a null check.
  const char* url = std::getenv("VX_BENCH_CHILD_HUB");
  if (!url) return false;
  const std::string sha = std::getenv("VX_BENCH_CHILD_SHA");
  const std::uint64_t size = std::stoull(std::getenv("VX_BENCH_CHILD_SIZE"));
  const models::registry::ModelFile files[] = {{kFile, sha, size}};
  models::registry::CatalogModel m;
  m.id = "bench-big";
  m.repo = kRepo;
  m.revision = kRevision;
  m.files = files;
  models::download::Downloads d(url, nullptr);
  const std::atomic<bool> never{false};
  models::download::ProgressReporter progress{"bench-big", size, 0, [](std::string_view, const nlohmann::json&) {}};
  auto r = d.download_model_files(m, never, &progress);
  if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().message().c_str());
  // Ends the process here, so main never runs in the child. The exit code is what run_child puts
  // in Run::status.
  std::_Exit(r ? 0 : 1);
}();

// The defaults count as a failure: status stays -1 unless a child exited normally.
struct Run {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

Run run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Taken before the fork, so seconds covers process start and exit as well as the transfer, for
  // both clients alike.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer instead of copying the text, so the strings in env must stay alive
    // until execv has replaced the process.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    // Reached only if execv failed. _Exit keeps the forked copy from running the parent's exit
    // handlers or flushing its inherited stdio buffers.
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kb = usage.ru_maxrss;
  // A child ended by a signal gives -1, which the caller treats as a failure like any other
  // non-zero status.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Serves the file with Range support from a process of its own, in 64 KiB reads.
pid_t start_server(const fs::path& file, std::uint64_t size, int& port) {
  return bench_support::serve_in_own_process(
      [&](httplib::Server& server) {
        server.Get(".*", [file, size](const httplib::Request& req, httplib::Response& res) {
          std::uint64_t from = 0;
          if (req.has_header("Range")) from = std::stoull(req.get_header_value("Range").substr(6));
          res.status = from ? 206 : 200;
          res.set_content_provider(size - from, "application/octet-stream",
                                   [file, from](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::ifstream in(file, std::ios::binary);
                                     in.seekg(static_cast<std::streamoff>(from + offset));
                                     std::vector<char> buf(65536);
                                     std::size_t left = length;
                                     // One call may ask for more than the buffer holds: a length
                                     // of 100000 is sent as 65536 and then 34464 bytes. An empty
                                     // read or a refused write returns false to end the transfer.
                                     while (left > 0) {
                                       in.read(buf.data(), static_cast<std::streamsize>(std::min(left, buf.size())));
                                       const auto n = static_cast<std::size_t>(in.gcount());
                                       if (n == 0 || !sink.write(buf.data(), n)) return false;
                                       left -= n;
                                     }
                                     return true;
                                   });
        });
      },
      port);
}

void BM_DownloadVsCurl(benchmark::State& state) {
  const char* mb_env = std::getenv("VX_BENCH_DOWNLOAD_MB");
  // Decimal megabytes: the default 200 gives 200,000,000 bytes.
  const std::uint64_t size = (mb_env ? std::stoull(mb_env) : 200) * 1'000'000;
  const fs::path work = fs::temp_directory_path() / ("vx-bench-download-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path source = work / "source.bin";
  core::Sha256 digest;
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    // A fixed seed gives the same bytes on each run. The generator wraps at 32 bits, and the byte
    // is taken from bit 16 up because the low bits of such a generator repeat quickly.
    std::uint32_t x = 12345;
    for (std::uint64_t done = 0; done < size;) {
      for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
      }
      // Trims the last block: 200,000,000 bytes are 190 full blocks and 770,560 bytes more. The
      // file and the digest get the same n bytes, so the hash matches what is served.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
      out.write(block.data(), static_cast<std::streamsize>(n));
      digest.update(std::string_view(block.data(), n));
      done += n;
    }
  }
  const std::string sha = digest.hex();
  int port = -1;
  const pid_t server = start_server(source, size, port);
  const std::string hub = "http://127.0.0.1:" + std::to_string(port);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string url = hub + "/" + std::string(kRepo) + "/resolve/" + std::string(kRevision) + "/" +
                          std::string(kFile) + "?download=true";

  Run ours, curl;
  for (auto _ : state) {
    // XDG_DATA_HOME points into this folder, so removing it keeps an earlier iteration's files
    // from the child.
    fs::remove_all(work / "home");
    ours = run_child({self}, {"VX_BENCH_CHILD_HUB=" + hub, "VX_BENCH_CHILD_SHA=" + sha,
                              "VX_BENCH_CHILD_SIZE=" + std::to_string(size), "XDG_DATA_HOME=" + (work / "home").string()});
    fs::remove(work / "curl.bin");
    // With -f curl exits non-zero on an HTTP error instead of saving the error page and reporting
    // success.
    curl = run_child({"/usr/bin/curl", "-s", "-f", "-o", (work / "curl.bin").string(), url}, {});
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(work);
  // Checked after the server is reaped and the folder removed, so a failed run cleans up too.
  if (ours.status != 0 || curl.status != 0) {
    state.SkipWithError("a download failed");
    return;
  }
  state.counters["ours_s"] = ours.seconds;
  state.counters["curl_s"] = curl.seconds;
  state.counters["time_ratio"] = ours.seconds / curl.seconds;
  // ru_maxrss is in KiB on Linux, so this is in units of 1024 KiB (51200 gives 50), while the MB
  // counter below is decimal.
  state.counters["ours_peak_MB"] = static_cast<double>(ours.peak_kb) / 1024.0;
  state.counters["curl_peak_MB"] = static_cast<double>(curl.peak_kb) / 1024.0;
  state.counters["memory_ratio"] = static_cast<double>(ours.peak_kb) / static_cast<double>(curl.peak_kb);
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

// Real time, because the work happens in child processes whose CPU time is not this process's own.
BENCHMARK(BM_DownloadVsCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
