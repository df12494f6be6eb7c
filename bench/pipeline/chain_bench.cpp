// The engine chain's own cost per dictation, beyond the engine calls: language decision, the voice
// pass over the recording, code-switch planning, the chain's choices and the Whisper gap check, with
// engines that answer at once. Also the bound on engine calls when every engine keeps failing: each
// choice is tried once per language, with at most three attempts per option set.
#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "pipeline/fake_engine.hpp"
#include "pipeline/internal/auto_route.hpp"

namespace {

using namespace vorbellix;
using namespace vorbellix::pipeline;
using stt::EngineChoice;

// 10 s: three stretches of speech between pauses.
std::vector<float> recording() {
  // 16 samples per millisecond, so 10000 ms are 160000 samples, silent until filled below.
  std::vector<float> samples(10000 * 16, 0.0f);
  // Bounds are in milliseconds: 500 to 3000 fills samples 8000 up to 48000. The pauses between the
  // stretches last 600 ms each.
  for (auto [from, to] : {std::pair{500, 3000}, std::pair{3600, 6400}, std::pair{7000, 9600}})
    std::fill(samples.begin() + from * 16, samples.begin() + to * 16, 0.2f);
  return samples;
}

// The request both benchmarks start from. request.settings points at this object's own settings
// member, so a copy would still point into the original; use it in place and keep it alive while
// the request is in use.
struct Dictation {
  settings::Settings settings;
  std::shared_ptr<testing::ScriptedRouter> router = std::make_shared<testing::ScriptedRouter>();
  session::TranscriptionRequest request;
  std::shared_ptr<testing::VirtualPause> pause = std::make_shared<testing::VirtualPause>();

  Dictation() {
    settings.stt.fallback_on_error = false;
    request.samples = recording();
    request.settings = &settings;
    request.engine_mode = session::AutoRouting{true};
    request.candidate_languages = {"en", "de"};
    request.code_switch = true;
    request.whisper_gap_check = true;
    request.router = std::make_shared<session::AutoRouter>(router);
    request.services.pause = pause;
    request.services.voice_model = testing::loud_is_voiced();
    // Answers the same for any audio: English at 0.96, German at 0.04.
    router->identify = [](std::span<const float>) { return testing::identified({{"en", 0.96f}, {"de", 0.04f}}); };
  }
};

void BM_ChainOverheadPerDictation(benchmark::State& state) {
  core::log::set_level(core::log::Level::Warn);
  Dictation d;
  auto whisper = std::make_shared<testing::ScriptedEngine>("local.whisper");
  whisper->answer("open the settings and check the microphone please", "en");
  d.router->engines = {{EngineChoice::Whisper, whisper}};
  d.router->preferences = {{"en", {EngineChoice::Whisper}}, {"de", {EngineChoice::Whisper}}};
  // The key must equal the scripted answer above, character for character. The segment times are
  // those of the loud stretches in recording(), so the transcript accounts for all the speech.
  d.router->segments["open the settings and check the microphone please"] = {
      {"open the settings", 500, 3000}, {"and check the microphone", 3600, 6400}, {"please", 7000, 9600}};
  std::size_t calls = 0;
  for (auto _ : state) {
    auto out = session::transcribe_recording(d.request);
    benchmark::DoNotOptimize(out);
    calls += whisper->calls.size();
    // Cleared on each pass, so that calls adds up only new engine calls and the list does not grow
    // with the iteration count.
    whisper->calls.clear();
  }
  state.counters["engine_calls_per_dictation"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChainOverheadPerDictation)->Unit(benchmark::kMicrosecond);

// Runs a dictation in which all three engines answer each call with a network error, and counts
// the attempts. Code-switching and the gap check are off, so neither adds calls to the count.
void BM_EveryEngineFails(benchmark::State& state) {
  core::log::set_level(core::log::Level::Error);
  Dictation d;
  d.request.code_switch = false;
  d.request.whisper_gap_check = false;
  std::vector<std::shared_ptr<testing::ScriptedEngine>> engines;
  for (EngineChoice c : {EngineChoice::QwenQ8, EngineChoice::Ultra, EngineChoice::Whisper}) {
    auto e = std::make_shared<testing::ScriptedEngine>("cloud.test", false, false);
    e->fail(stt::SttError::network("down"));
    d.router->engines[c] = e;
    // Keeps a second handle to each engine, so its call list can be read after the dictation.
    engines.push_back(e);
  }
  d.router->preferences = {{"en", {EngineChoice::QwenQ8, EngineChoice::Ultra, EngineChoice::Whisper}}};
  std::size_t most_per_engine = 0, total = 0;
  for (auto _ : state) {
    auto out = session::transcribe_recording(d.request);
    benchmark::DoNotOptimize(out);
    for (auto& e : engines) {
      // The lists are emptied after each dictation, so this is the most calls one engine got in a
      // single dictation, while total sums over engines and iterations. Three engines called three
      // times each would give 3 here and 9 per dictation.
      most_per_engine = std::max(most_per_engine, e->calls.size());
      total += e->calls.size();
      e->calls.clear();
    }
  }
  state.counters["most_attempts_per_engine"] = static_cast<double>(most_per_engine);
  state.counters["engine_calls_per_dictation"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EveryEngineFails)->Unit(benchmark::kMicrosecond);

}  // namespace
