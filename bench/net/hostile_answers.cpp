// Peak memory of the network clients under hostile answers: a server in a process of its own sends
// each kind of answer without end (a transcript, a warm-up answer, a tag list, a streamed line
// without a line break, a model file far past its size), and each client runs in a fresh process
// so that its peak resident memory (ru_maxrss) is its own. A client still running after
// VX_BENCH_HOSTILE_LIMIT_S seconds (default 20), or holding more than VX_BENCH_HOSTILE_MAX_MB
// (default 2048) resident, is killed and reported as such: that is how an unbounded client looks,
// and the machine is spared the rest of its growth.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/server_process.hpp"
#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "account/runtime_source.hpp"
#include "llm/ollama.hpp"
#include "llm/wire.hpp"
#include "models/download.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"
#include "stt/cloud/deepgram.hpp"
#include "stt/cloud/elevenlabs.hpp"
#include "stt/cloud/openai.hpp"

namespace fs = std::filesystem;
using namespace vorbellix;

namespace {

constexpr std::string_view kRepo = "bench/hostile";
constexpr std::string_view kRevision = "0000000000000000000000000000000000000000";

stt::AudioClip one_second() {
  stt::AudioClip clip;
  clip.samples.assign(16000, 0.1f);
  clip.duration_ms = 1000;
  return clip;
}

// Child mode: run one client against the hostile server and exit; runs before main so that the
// process holds nothing of the benchmark library's state.
[[maybe_unused]] const bool kChild = [] {
  const char* scenario = std::getenv("VX_BENCH_HOSTILE_CHILD");
  if (!scenario) return false;
  const std::string base = std::getenv("VX_BENCH_HOSTILE_BASE");
  const std::string which = scenario;
  auto store = std::make_shared<secrets::MemoryStore>();
  const account::RuntimeSource keys =
      [rt = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store)] { return rt; };
  for (const char* id : {"openai", "deepgram", "elevenlabs"}) (void)secrets::keychain::set(*store, id, "key");
  bool ok = false;
  if (which == "openai") {
    stt::cloud::OpenAiCompatEngine engine(keys, stt::cloud::openai_config(), base + "/v1");
    ok = !engine.transcribe(one_second(), {}).has_value();
  } else if (which == "deepgram") {
    stt::cloud::DeepgramEngine engine(keys, base + "/v1/listen");
    ok = !engine.transcribe(one_second(), {}).has_value();
  } else if (which == "elevenlabs") {
    stt::cloud::ElevenLabsEngine engine(keys, base + "/v1/speech-to-text");
    ok = !engine.transcribe(one_second(), {}).has_value();
  } else if (which == "warm-up") {
    llm::ollama::keep_warm("m", base + "/api");
    ok = true;
  } else if (which == "tag-list") {
    ok = !llm::ollama::server_status(base + "/api").running;
  } else if (which == "streamed-line") {
    const net::HttpClient client;
    ok = llm::wire::stream_payloads(client, net::Request::get(base + "/stream"), "bench", 0,
                                    [](std::string_view) { return std::optional<llm::LlmError>(); })
             .has_value();
  } else if (which == "model-file") {
    const models::registry::ModelFile files[] = {{"f.bin", "0000", 1000}};
    models::registry::CatalogModel m;
    m.id = "bench-hostile";
    m.repo = kRepo;
    m.revision = kRevision;
    m.files = files;
    models::download::Downloads d(base + "/hub", nullptr);
    const std::atomic<bool> never{false};
    ok = !d.download_model_files(m, never, nullptr).has_value();
  }
  std::_Exit(ok ? 0 : 1);
}();

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  bool killed = false;
};

// The resident memory of a process in KiB, 0 when it cannot be read.
long resident_kb(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

Run run_child(const std::string& scenario, const std::string& base, const fs::path& home, int limit_s, long max_kb) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VX_BENCH_HOSTILE_CHILD", scenario.c_str(), 1);
    setenv("VX_BENCH_HOSTILE_BASE", base.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  Run r;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit_s) || resident_kb(pid) > max_kb) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      r.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kb = usage.ru_maxrss;
  return r;
}

// Every route answers without end, as fast as the client reads.
void hostile_routes(httplib::Server& server) {
  const auto endless = [](std::string piece, std::string type) {
    return [piece = std::move(piece), type = std::move(type)](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(type, [&piece](std::size_t, httplib::DataSink& sink) {
        while (sink.write(piece.data(), piece.size())) {
        }
        return false;
      });
    };
  };
  const std::string spaces(64 * 1024, ' ');
  server.Post("/v1/audio/transcriptions", endless(spaces, "application/json"));
  server.Post("/v1/listen", endless(spaces, "application/json"));
  server.Post("/v1/speech-to-text", endless(spaces, "application/json"));
  server.Post("/api/generate", endless(spaces, "application/json"));
  server.Get("/api/tags", endless(spaces, "application/json"));
  // One line that never ends.
  server.Get("/stream", endless("data: " + std::string(64 * 1024 - 6, 'a'), "text/event-stream"));
  server.Get(".*", endless(std::string(64 * 1024, 'x'), "application/octet-stream"));
}

void BM_HostileAnswers(benchmark::State& state, const char* scenario) {
  const char* limit_env = std::getenv("VX_BENCH_HOSTILE_LIMIT_S");
  const int limit_s = limit_env ? std::atoi(limit_env) : 20;
  const char* max_env = std::getenv("VX_BENCH_HOSTILE_MAX_MB");
  const long max_kb = (max_env ? std::atol(max_env) : 2048) * 1024;
  const fs::path home = fs::temp_directory_path() / ("vx-bench-hostile-" + std::to_string(getpid()));
  fs::create_directories(home);
  int port = -1;
  const pid_t server = bench_support::serve_in_own_process(hostile_routes, port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Run run;
  for (auto _ : state) run = run_child(scenario, base, home, limit_s, max_kb);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(home);
  state.counters["peak_MB"] = static_cast<double>(run.peak_kb) / 1024.0;
  state.counters["seconds"] = run.seconds;
  state.counters["killed"] = run.killed ? 1 : 0;
}

BENCHMARK_CAPTURE(BM_HostileAnswers, openai_transcript, "openai")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostileAnswers, deepgram_transcript, "deepgram")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostileAnswers, elevenlabs_transcript, "elevenlabs")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostileAnswers, ollama_warm_up, "warm-up")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostileAnswers, ollama_tag_list, "tag-list")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostileAnswers, streamed_line, "streamed-line")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostileAnswers, model_file, "model-file")->Iterations(1)->UseRealTime();

}  // namespace
