// Engine choice under the routing plan and the automatic provider: each language's engine choice is computed
// once per plan (the routes, the engine rows and the registry share it), reported as `choices_per_language`
// (goal 1). Runs on a temporary models folder of empty files at catalog paths, so no weights are needed.
//
// Identification against decoding: one identification of 30 s of audio as a share of one Whisper decode of
// the same audio with the same model (VX_BENCH_WHISPER_MODEL, VX_BENCH_F32; bench/langid-share prepares them
// and prints the share).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/registry.hpp"
#include "stt/langid.hpp"
#include "stt/language_engines.hpp"
#include "stt/local/whisper.hpp"
#include "stt/local/whisper_runtime.hpp"
#include "stt/registry.hpp"
#include "stt/routing_plan.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = vorbellix::models::registry;
namespace stt = vorbellix::stt;
namespace wr = vorbellix::stt::local::whisper_runtime;

// A models folder with empty files for a few speech models, under a home of its own.
void prepare_models_folder() {
  static const bool ready = [] {
    char tmpl[] = "/tmp/vx-bench-routing-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return false;
    setenv("HOME", dir, 1);
    setenv("XDG_DATA_HOME", (fs::path(dir) / "data").c_str(), 1);
    for (const char* id : {"whisper-small", "parakeet-ultra", "qwen3-asr-1.7b-q5", "lang-id-voxlingua107-ecapa"}) {
      for (const auto& path : reg::model_dir(*reg::find_model(id))) {
        fs::create_directories(path.parent_path());
        std::ofstream(path).flush();
      }
    }
    return true;
  }();
  (void)ready;
}

const std::vector<std::string> kLanguages{"en", "de", "ja", "fr", "ru", "uk"};

void BM_RoutingPlanChoicesPerLanguage(benchmark::State& state) {
  prepare_models_folder();
  vorbellix::settings::Settings settings;
  stt::RoutingPlanInputs inputs;
  inputs.languages = kLanguages;
  inputs.memory_bytes = 16ull << 30;
  const auto before = stt::engine_choices_computed();
  for (auto _ : state) benchmark::DoNotOptimize(stt::routing_plan(settings, inputs));
  const double per_language = static_cast<double>(stt::engine_choices_computed() - before) /
                              static_cast<double>(state.iterations() * kLanguages.size());
  state.counters["choices_per_language"] = per_language;
}
BENCHMARK(BM_RoutingPlanChoicesPerLanguage);

void BM_AutomaticProviderChoices(benchmark::State& state) {
  prepare_models_folder();
  vorbellix::settings::Settings settings;
  settings.stt.languages = kLanguages;
  stt::SpeechEngines speech;
  const auto before = stt::engine_choices_computed();
  for (auto _ : state) benchmark::DoNotOptimize(stt::provider_registry(speech, "local.auto", settings));
  state.counters["choices_per_plan"] =
      static_cast<double>(stt::engine_choices_computed() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AutomaticProviderChoices);

void BM_EngineForLanguage(benchmark::State& state) {
  stt::ModelPlan plan;
  plan.engines = {{stt::EngineChoice::QwenQ5, reg::find_model("qwen3-asr-1.7b-q5")},
                  {stt::EngineChoice::Ultra, reg::find_model("parakeet-ultra")},
                  {stt::EngineChoice::Whisper, reg::find_model("whisper-small")}};
  plan.overrides = {{"de", stt::EngineChoice::Whisper, nullptr}};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(stt::engine_for_language(plan, kLanguages[i++ % kLanguages.size()]));
}
BENCHMARK(BM_EngineForLanguage);

// ---- identification against one decode ---------------------------------------------------------------------

struct Audio {
  std::string model;
  std::vector<float> samples;
};

bool read_audio(Audio& audio, benchmark::State& state) {
  const char* model = std::getenv("VX_BENCH_WHISPER_MODEL");
  const char* f32 = std::getenv("VX_BENCH_F32");
  if (model == nullptr || f32 == nullptr) {
    state.SkipWithError("inputs missing: run bench/langid-share");
    return false;
  }
  audio.model = model;
  std::ifstream file(f32, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(file.tellg());
  audio.samples.resize(std::min<std::size_t>(bytes / sizeof(float), 480'000));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(audio.samples.data()),
            static_cast<std::streamsize>(audio.samples.size() * sizeof(float)));
  return true;
}

void BM_LangIdentify30s(benchmark::State& state) {
  Audio audio;
  if (!read_audio(audio, state)) return;
  stt::LangIdHandle handle(audio.model);
  if (!stt::local::load_langid_model(handle)) {
    state.SkipWithError("the model did not load");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(stt::identify_with(handle, audio.samples));
}
BENCHMARK(BM_LangIdentify30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WhisperDecode30s(benchmark::State& state) {
  Audio audio;
  if (!read_audio(audio, state)) return;
  wr::silence_log();
  auto model = vorbellix::stt::local::load_model_file(audio.model);
  if (!model) {
    state.SkipWithError(model.error().text.c_str());
    return;
  }
  auto session = wr::Session::open(*model);
  if (!session) {
    state.SkipWithError(session.error().text.c_str());
    return;
  }
  wr::RunOptions options;
  options.language = "en";
  options.temperature_increment = 0.0f;
  for (auto _ : state) benchmark::DoNotOptimize((*session)->run(audio.samples, options));
}
BENCHMARK(BM_WhisperDecode30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
