// The readiness of model transforms as the list grows to 100, all on one local Ollama server that
// has stopped (its tag list answers 500) plus one cloud transform: each call asks the server once,
// whatever the count. Counters: the tag-list requests of one call and the call's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "assets/context.hpp"
#include "assets/shell_config.hpp"
#include "core/main_loop.hpp"
#include "fakes/fake_server.hpp"
#include "llm/ollama.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/headless/shell.hpp"
#include "selection/services.hpp"
#include "selection/transform_commands.hpp"

namespace {

using namespace vorbellix;

void BM_ReadinessAsksEachProviderOnce(benchmark::State& state) {
  core::MainLoop::init();
  testing::FakeServer ollama;
  ollama.on("GET", "/api/tags", testing::FakeReply::text("", 500));
  auto ctx_assets = assets::generate_context(std::make_shared<const assets::AssetProvider>());
  platform::headless::HeadlessShellBuilder builder;
  auto shell = builder.build_headless(assets::shell_config(*ctx_assets));
  settings::Settings s = settings::default_settings();
  s.polish.provider = "ollama";
  s.polish.model = "qwen2.5:7b";
  s.transforms.items.clear();
  const auto count = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < count; ++i) {
    settings::Transform t;
    t.id = "t" + std::to_string(i);
    t.name = t.id;
    t.system = "Rewrite.";
    // Every tenth names its model with an empty provider: the clean-up provider all the same.
    if (i % 10 == 9) t.model = settings::ModelPair{"", "llama3"};
    s.transforms.items.push_back(std::move(t));
  }
  settings::Transform cloud;
  cloud.id = "cloud";
  cloud.name = "cloud";
  cloud.system = "Rewrite.";
  cloud.model = settings::ModelPair{"openai", "gpt-4o-mini"};
  s.transforms.items.push_back(cloud);
  auto shared = std::make_shared<pipeline::SharedState>(s);
  pipeline::manage_shared_state(**shell, shared);
  auto fake = platform::headless::FakeDesktop::make();
  inject::OwnedSlots slots;
  inject::LastAiEditSlot edit{"undo"};
  history::HistoryLock history{"history"};
  selection::Services svc{**shell, *shared, slots.state(fake->desktop()), edit, history, {}, {}, {}, {}, {}};
  svc.models.resolve = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
  svc.models.ready = [](std::string_view) { return true; };
  const std::string base = ollama.url("/api");
  svc.models.server_answers = [&](std::string_view p) { return llm::ollama::is_reachable(p, base); };

  std::size_t calls = 0;
  std::size_t reasons = 0;
  for (auto _ : state) {
    const auto why = selection::transform_readiness(svc);
    reasons = why.size();
    benchmark::DoNotOptimize(why);
    ++calls;
  }
  state.counters["transforms"] = static_cast<double>(count + 1);
  state.counters["reasons"] = static_cast<double>(reasons);
  state.counters["tag_requests_per_call"] =
      static_cast<double>(ollama.requests("GET", "/api/tags").size()) / static_cast<double>(calls);
}
BENCHMARK(BM_ReadinessAsksEachProviderOnce)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
