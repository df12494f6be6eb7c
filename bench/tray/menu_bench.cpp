// Menu rebuilds caused by account events that change only the usage figures: the account part is
// compared first, so 1,000 such events rebuild nothing (counted where a menu is installed); and
// the cost of one comparison against a real rebuild.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "core/json.hpp"
#include "platform/headless/shell.hpp"
#include "tray/install.hpp"
#include "tray/menu.hpp"
#include "tray/services.hpp"

namespace vorbellix::tray {
namespace {

struct Bench {
  std::shared_ptr<platform::headless::HeadlessShell> shell;
  Bench() {
    platform::ShellConfig config;
    config.product_name = "Vorbellix";
    config.identifier = "com.brindlet.vorbellix.bench";
    platform::headless::HeadlessShellBuilder builder;
    shell = *builder.build_headless(std::move(config));
    shell->run({});
    Services s = inert_services();
    s.account = [] { return AccountView{true, AccountView::Status::SignedIn, "me@example.com", "Me"}; };
    s.profiles = [] { return account::profiles::ProfilesView{}; };
    s.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    (void)install_services(*shell, std::move(s));
    (void)install_tray(*shell);
  }
  std::size_t rebuilds() const {
    const auto calls = shell->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "set_tray_menu main"));
  }
};

void BM_UsageOnlyAccountEvents(benchmark::State& state) {
  Bench b;
  const auto usage = core::json::OrderedJson{{"usage", {{"words", 1234}}}};
  std::size_t rebuilt = 0;
  for (auto _ : state) {
    const auto before = b.rebuilds();
    for (int i = 0; i < 1000; ++i) b.shell->emit("account://changed", usage);
    rebuilt += b.rebuilds() - before;
  }
  state.counters["rebuilds_per_1000_events"] =
      benchmark::Counter(static_cast<double>(rebuilt) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UsageOnlyAccountEvents)->Unit(benchmark::kMillisecond);

void BM_FullRebuild(benchmark::State& state) {
  Bench b;
  for (auto _ : state) refresh_tray(*b.shell);
}
BENCHMARK(BM_FullRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorbellix::tray
