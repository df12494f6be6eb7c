// Session renewal under load and the event stream's reconnect pacing, against a fake account
// service on 127.0.0.1.
//
// BM_RenewalWith50Callers: 50 threads ask for an access token at once while the stored one has
// expired; the counter refresh_requests is how many POST /auth/refresh reached the service (one
// renewal in flight means 1 per iteration).
// BM_StreamReconnectPacing: the stream task against a service that answers every connection with
// 503; the counters are connections per pause (1 means every attempt is followed by a
// pause, so the task never spins) and the longest pause asked for (capped at 60 s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "account/api.hpp"
#include "account/runtime.hpp"
#include "account/events.hpp"
#include "account/session.hpp"
#include "assets/context.hpp"
#include "assets/shell_config.hpp"
#include "core/paths.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "platform/headless/shell.hpp"
#include "secrets/store.hpp"

namespace {

using namespace vorbellix;
using testing::FakeReply;

// A token whose payload expires in 2100.
constexpr const char* kFresh = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";

struct World {
  testing::TempHome home;
  testing::FakeServer server;
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<account::Runtime> ctx =
      std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store);
  std::shared_ptr<platform::headless::HeadlessShell> shell;
  World() {
    core::paths::set_profile_data_dir(home.app_dir());
    settings::Account a;
    a.api_base_url = server.url();
    ctx->hooks.account_settings = [a] { return a; };
    platform::headless::HeadlessShellBuilder builder;
    shell = *builder.build_headless(assets::shell_config(*assets::generate_context(std::make_shared<const assets::AssetProvider>())));
  }
  ~World() {
    ctx->tasks.stop_all();
    core::paths::set_profile_data_dir(std::nullopt);
  }
};

void BM_RenewalWith50Callers(benchmark::State& state) {
  World w;
  w.server.on("POST", "/auth/refresh",
              FakeReply::json({{"access_token", kFresh}, {"refresh_token", "r2"}}).after(std::chrono::milliseconds(20)));
  std::size_t requests = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stale = "stale-" + std::to_string(rounds++);
    (void)w.store->write("com.brindlet.vorbellix", "account", R"({"access":")" + stale + R"(","refresh":"r1"})");
    w.ctx->sessions.entries.clear();
    const auto before = w.server.requests("POST", "/auth/refresh").size();
    const auto client = account::api::client_from_state(*w.ctx);
    state.ResumeTiming();
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 50; ++i)
      callers.emplace_back([&] {
        if (auto t = account::api::access_token(client); t && *t == kFresh) ++ok;
      });
    for (auto& t : callers) t.join();
    state.PauseTiming();
    requests += w.server.requests("POST", "/auth/refresh").size() - before;
    if (ok != 50) state.SkipWithError("a caller did not get the renewed token");
    state.ResumeTiming();
  }
  state.counters["refresh_requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenewalWith50Callers)->Iterations(20)->UseRealTime();

void BM_StreamReconnectPacing(benchmark::State& state) {
  World w;
  (void)w.store->write("com.brindlet.vorbellix", "account", std::string(R"({"access":")") + kFresh + R"(","refresh":"r1"})");
  {
    std::unique_lock<std::shared_mutex> l(w.ctx->state.m);
    w.ctx->state.value.enabled = true;
    account::store_approved_sign_in(w.ctx->state.value, account::ApiUser{.id = "u1", .email = "a@example.com"});
  }
  w.server.on("GET", "/events", FakeReply::text("", 503));
  std::atomic<int> pauses{0};
  std::atomic<long> longest{0};
  constexpr int kPauses = 12;
  w.ctx->hooks.wait = [&](const std::stop_token&, std::chrono::milliseconds d, account::WakeUp*) {
    longest = std::max<long>(longest, static_cast<long>(d.count()));
    return ++pauses < kPauses;
  };
  double per_pause = 0;
  for (auto _ : state) {
    pauses = 0;
    const auto before = w.server.requests("GET", "/events").size();
    account::events::run_stream(*w.ctx, *w.shell, w.ctx->event_generation.load());
    per_pause = static_cast<double>(w.server.requests("GET", "/events").size() - before) / pauses.load();
  }
  state.counters["connections_per_pause"] = per_pause;
  state.counters["longest_pause_s"] = static_cast<double>(longest.load()) / 1000.0;
}
BENCHMARK(BM_StreamReconnectPacing)->Iterations(3)->UseRealTime();

}  // namespace
