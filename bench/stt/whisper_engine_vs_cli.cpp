// One decode of the same 30 s file with the same model, through the project's whisper.cpp adapter and through
// whisper.cpp's own command-line tool (built from the same source tree on the same ggml). Both sides load the
// model, decode greedily without temperature fallback in English on the same thread count, and are timed on
// the wall clock. Inputs come from bench/whisper-engine-vs-cli, which prepares them and reports the ratio.
//
// The Whisper engine is timed the same way against the tool run with the library's own search settings (the
// engine leaves them as they are, temperature fallback included): a fresh engine value per run, so the model
// load is counted as the tool's is. A second engine benchmark reuses one engine value and reports how many
// times the model was loaded (once per engine value).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "models/registry.hpp"
#include "stt/local/whisper.hpp"
#include "stt/local/whisper_runtime.hpp"

extern char** environ;

namespace {

namespace wr = vorbellix::stt::local::whisper_runtime;

struct Inputs {
  std::string model;  // whisper.cpp model file
  std::string wav;    // 16 kHz mono, for the command-line tool
  std::string f32;    // the same samples as raw floats, for the adapter
  std::string cli;    // whisper-cli
  int threads = 4;
};

bool read_inputs(Inputs& in) {
  const auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  in.model = get("VX_BENCH_WHISPER_MODEL");
  in.wav = get("VX_BENCH_WAV");
  in.f32 = get("VX_BENCH_F32");
  in.cli = get("VX_BENCH_WHISPER_CLI");
  if (const std::string t = get("VX_BENCH_THREADS"); !t.empty()) in.threads = std::atoi(t.c_str());
  return !in.model.empty() && !in.wav.empty() && !in.f32.empty() && !in.cli.empty();
}

bool inputs_or_skip(Inputs& in, benchmark::State& state) {
  if (read_inputs(in)) return true;
  state.SkipWithError("inputs missing: run bench/whisper-engine-vs-cli");
  return false;
}

std::vector<float> read_f32(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(file.tellg());
  std::vector<float> samples(bytes / sizeof(float));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return samples;
}

void BM_WhisperAdapter(benchmark::State& state) {
  Inputs in;
  if (!inputs_or_skip(in, state)) return;
  wr::silence_log();
  std::size_t segments = 0;
  for (auto _ : state) {
    const std::vector<float> samples = read_f32(in.f32);
    auto model = wr::Model::load(in.model);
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
    options.threads = in.threads;
    options.temperature_increment = 0.0f;
    auto decode = (*session)->run(samples, options);
    if (!decode) {
      state.SkipWithError(decode.error().text.c_str());
      return;
    }
    segments = decode->segments.size();
    benchmark::DoNotOptimize(decode->text.data());
  }
  state.counters["segments"] = static_cast<double>(segments);
}

vorbellix::stt::AudioClip clip_of(const std::string& f32) {
  vorbellix::stt::AudioClip clip;
  clip.samples = read_f32(f32);
  clip.duration_ms = static_cast<std::uint32_t>(clip.samples.size() / 16);
  return clip;
}

void BM_WhisperEngine(benchmark::State& state) {
  Inputs in;
  if (!inputs_or_skip(in, state)) return;
  vorbellix::stt::TranscribeOptions options;
  options.language = "en";
  std::size_t chars = 0;
  for (auto _ : state) {
    auto engine = vorbellix::stt::local::whisper::new_engine(in.model);
    engine->set_threads(in.threads);
    auto t = engine->transcribe(clip_of(in.f32), options);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
    chars = t->text.size();
    benchmark::DoNotOptimize(t->text.data());
  }
  state.counters["chars"] = static_cast<double>(chars);
}

void BM_WhisperEngineReused(benchmark::State& state) {
  Inputs in;
  if (!inputs_or_skip(in, state)) return;
  vorbellix::stt::TranscribeOptions options;
  options.language = "en";
  auto engine = vorbellix::stt::local::whisper::new_engine(in.model);
  engine->set_threads(in.threads);
  const auto loads = vorbellix::models::registry::model_loads();
  for (auto _ : state) {
    auto t = engine->transcribe(clip_of(in.f32), options);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(t->text.data());
  }
  state.counters["model_loads"] = static_cast<double>(vorbellix::models::registry::model_loads() - loads);
}

int run_cli(const Inputs& in, const std::string& out, bool fallback, benchmark::State& state) {
  const std::string threads = std::to_string(in.threads);
  // -bs 1: greedy like the adapter (the tool's default is a beam search); -nf: no temperature fallback.
  std::vector<std::string> argv = {in.cli, "-m", in.model, "-f", in.wav, "-l", "en", "-t", threads,
                                   "-bs", "1", "-ng", "-np"};
  if (!fallback) argv.push_back("-nf");
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("whisper-cli failed");
      return -1;
    }
  }
  std::ifstream text(out);
  int segments = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("[")) ++segments;
  }
  return segments;
}

void BM_WhisperCliLibraryDefaults(benchmark::State& state) {
  Inputs in;
  if (!inputs_or_skip(in, state)) return;
  const int segments = run_cli(in, in.f32 + ".cli-defaults.txt", true, state);
  if (segments >= 0) state.counters["segments"] = segments;
}

void BM_WhisperCli(benchmark::State& state) {
  Inputs in;
  if (!inputs_or_skip(in, state)) return;
  const int segments = run_cli(in, in.f32 + ".cli.txt", false, state);
  if (segments >= 0) state.counters["segments"] = segments;
}

BENCHMARK(BM_WhisperAdapter)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WhisperEngine)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WhisperCliLibraryDefaults)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WhisperEngineReused)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
