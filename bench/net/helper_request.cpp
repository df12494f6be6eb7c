// What a request costs when the HTTP helper process makes it (ClientOptions::own_process) against the same
// request made in this process: one GET of a small answer from a server on 127.0.0.1 (in a process of its
// own). The helper's figure is its start, the request, and its end, per request.
//   build/release/bench/bench_net --benchmark_filter=HelperRequest
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "../support/server_process.hpp"
#include "net/http.hpp"

namespace {

struct HelperBenchServer {
  pid_t pid = -1;
  int port = -1;
  HelperBenchServer() {
    pid = bench_support::serve_in_own_process(
        [](httplib::Server& s) {
          s.Get("/feed", [](const httplib::Request&, httplib::Response& r) { r.set_content(R"({"version":"1.0.0"})", "application/json"); });
        },
        port);
  }
  ~HelperBenchServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void BM_HelperRequest(benchmark::State& state) {
  static HelperBenchServer server;
  if (server.port <= 0) {
    state.SkipWithError("the server did not start");
    return;
  }
  vorbellix::net::ClientOptions options{"Vorbellix/bench", std::chrono::seconds(10), std::nullopt};
  options.own_process = state.range(0) != 0;
  const vorbellix::net::HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/feed";
  // The in-process client opens libcurl on its first request; that is not what is compared.
  (void)client.send(vorbellix::net::Request::get(url));
  for (auto _ : state) {
    auto got = client.send(vorbellix::net::Request::get(url));
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->body);
  }
}
BENCHMARK(BM_HelperRequest)->ArgName("own_process")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
