// The provider photo's size cap and a profile removal as the other profiles grow.
//
// BM_OversizedPhoto/announced and /streamed: a photo host on 127.0.0.1 (HTTPS) answers with a body
// three times the 5 MB cap, once announcing its length and once without; the counter read_per_cap
// is the body bytes the client took in, as a ratio to the cap (0 when the announced length ends the
// download before the body; a little above 1 when the cap ends it while reading).
// BM_RemoveProfile/N: removing one profile while N others stay, each with a settings.json listing
// calendar accounts; every other profile's settings are read once, so the time grows with N.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "account/avatar.hpp"
#include "account/profile_switch.hpp"
#include "account/runtime.hpp"
#include "assets/context.hpp"
#include "assets/shell_config.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/tls_photo_host.hpp"
#include "platform/headless/shell.hpp"
#include "secrets/store.hpp"

namespace {

using namespace vorbellix;
using core::json::Json;

void BM_OversizedPhoto(benchmark::State& state, bool announced) {
  testing::TlsPhotoHost host;
  const std::size_t cap = account::avatar::kMaxImageBytes;
  testing::PhotoReply reply = testing::PhotoReply::bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3 * cap, 'x'));
  if (announced) reply.announced = reply.body.size();
  else reply.chunk = 16 * 1024;
  host.on("/big.png", reply);
  const account::avatar::PhotoClient client({host.resolve_entries(), host.ca_file(), {host.peer()}});
  double ratio = 0;
  for (auto _ : state) {
    account::avatar::PhotoFetchStats stats;
    auto r = client.fetch(host.url("photos.test", "/big.png"), &stats);
    if (r) state.SkipWithError("an oversized photo was taken");
    ratio = static_cast<double>(stats.body_bytes) / static_cast<double>(cap);
  }
  state.counters["read_per_cap"] = ratio;
}
BENCHMARK_CAPTURE(BM_OversizedPhoto, announced, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_OversizedPhoto, streamed, false)->Unit(benchmark::kMillisecond)->Iterations(3);

struct RemovalWorld {
  testing::TempHome home;
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<platform::headless::HeadlessShell> shell;
  std::shared_ptr<account::Runtime> ctx;

  RemovalWorld() {
    platform::headless::HeadlessShellBuilder builder;
    static const assets::AppContext context = *assets::generate_context(std::make_shared<const assets::AssetProvider>());
    shell = *builder.build_headless(assets::shell_config(context));
  }
  ~RemovalWorld() {
    if (ctx) ctx->tasks.stop_all();
    core::paths::set_profile_data_dir(std::nullopt);
  }

  // "local" runs, "doomed" goes, `others` stay; every settings.json lists calendar accounts.
  void lay_out(int others) {
    Json list = Json::array();
    auto add = [&](const std::string& id) {
      list.push_back(Json{{"id", id}, {"userId", nullptr}, {"email", nullptr}, {"name", nullptr}, {"avatarUrl", nullptr},
                          {"state", "signedOut"}, {"addedAt", "2025-01-01T00:00:00Z"}});
      Json settings{{"notetaker", {{"google_calendars", {id + "@g.example.com", "shared@g.example.com"}}, {"outlook_calendars", {id + "@o.example.com"}}}}};
      testing::write_text(home.app_dir() / "profiles" / id / "settings.json", settings.dump());
    };
    add("local");
    add("doomed");
    for (int i = 0; i < others; ++i) add("p" + std::to_string(i));
    testing::write_text(home.app_dir() / "profiles.json", Json{{"version", 1}, {"active", "local"}, {"profiles", list}}.dump());
    ctx = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store);
    core::paths::set_profile_data_dir(ctx->profile.dir);
  }
};

void BM_RemoveProfile(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<RemovalWorld>();
    w->lay_out(others);
    state.ResumeTiming();
    auto r = account::profiles::remove_profile(*w->ctx, *w->shell, "doomed");
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
  }
  state.counters["other_profiles"] = others;
}
BENCHMARK(BM_RemoveProfile)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
