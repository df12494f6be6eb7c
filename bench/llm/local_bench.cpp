// The local model thread against llama.cpp driven directly, on the generated tiny GGUF model:
// tokens per second of a 64-token greedy answer through the thread (door, channel, generation
// with lookup drafting) and through a plain loop over the same runtime (the prompt in one batch,
// then one decode per token); their ratio is the thread's overhead or gain. Time to first token:
// from the request to the first streamed piece, with a new prompt each time (nothing cached).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"
#include "llm/internal/local/llama_engine.hpp"
#include "llm/local/llama_runtime.hpp"
#include "llm/local/model_thread.hpp"
#include "models/registry.hpp"

namespace {

using namespace vorbellix;
namespace fs = std::filesystem;
namespace rt = llm::local::llama_runtime;

// VX_BENCH_THREADS, else 2.
int bench_threads() {
  const char* v = std::getenv("VX_BENCH_THREADS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 2;
}
const int kThreads = bench_threads();
constexpr std::uint32_t kAnswer = 64;
const std::string kSystem = "Tidy the text the user dictated. Keep its meaning.";
const std::string kUser = "so um the meeting is at three and and we will bring the the slides";

// A temporary home whose models folder holds the generated model (or the one VX_BENCH_LLAMA_MODEL
// names) under a catalog file name.
struct LocalSetup {
  testing::TempHome home;
  fs::path gguf;
  bool ok = false;
  LocalSetup() {
    if (const char* chosen = std::getenv("VX_BENCH_LLAMA_MODEL")) {
      gguf = fs::absolute(chosen);
    } else {
      auto path = tests::fixtures::llama_model();
      if (!path) return;
      gguf = *path;
    }
    const auto* row = models::registry::find_model("qwen2.5-3b-instruct");
    const fs::path target = models::registry::model_path(*row);
    fs::create_directories(target.parent_path());
    fs::create_symlink(gguf, target);
    ok = true;
  }
};

llm::CompletionRequest request(std::string user) {
  llm::CompletionRequest r;
  r.model = "qwen2.5-3b-instruct";
  r.system = kSystem;
  r.user = std::move(user);
  r.timeout_ms = 600000;
  r.max_tokens = kAnswer;
  return r;
}

// The thread over the generated model, its first load and answer done.
struct WarmThread {
  LocalSetup setup;
  llm::local::ModelDoor door;
  llm::local::ModelThread thread{llm::local::llama_backend(kThreads), door};
  bool ready = false;
  WarmThread() {
    door.set_sender(thread.sender());
    ready = setup.ok && llm::local::complete(door, request(kUser)).has_value();
  }
};

// "produced N" of the thread's final log line.
int produced_in(const core::log::Capture& logs) {
  static const std::regex produced("produced (\\d+) in");
  for (const auto& r : logs.of("vorbellix_lib::llm::local")) {
    std::smatch m;
    if (std::regex_search(r.message, m, produced)) return std::stoi(m[1]);
  }
  return 0;
}

void BM_ThroughTheThread(benchmark::State& state) {
  // range(0): 1 drafts by lookup, 0 turns drafting off.
  if (state.range(0) == 0) {
    ::setenv("VX_NO_LOOKUP", "1", 1);
  } else {
    ::unsetenv("VX_NO_LOOKUP");
  }
  WarmThread local;
  if (!local.ready) return state.SkipWithError("the local model thread did not answer");
  auto& door = local.door;
  std::int64_t tokens = 0;
  int n = 0;
  for (auto _ : state) {
    core::log::Capture logs;
    // A new user text each time, so every run reads its prompt tail and generates afresh.
    auto answer = llm::local::complete(door, request(kUser + " " + std::to_string(++n)));
    if (!answer) return state.SkipWithError(answer.error().message().c_str());
    tokens += produced_in(logs);
  }
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  ::unsetenv("VX_NO_LOOKUP");
}

void BM_DirectDecodeLoop(benchmark::State& state) {
  LocalSetup setup;
  if (!setup.ok) return state.SkipWithError("the test model could not be made");
  rt::silence_log();
  auto model = rt::Model::load(setup.gguf);
  if (!model) return state.SkipWithError(model.error().text.c_str());
  // One context for every answer, emptied between them, as llama.cpp's own tools keep theirs.
  rt::ContextOptions options;
  options.threads = kThreads;
  auto context = rt::Context::create(*model, options);
  if (!context) return state.SkipWithError("no context");
  auto& ctx = **context;
  std::int64_t tokens = 0;
  int n = 0;
  for (auto _ : state) {
    const std::vector<rt::ChatMessage> chat = {{"system", kSystem}, {"user", kUser + " " + std::to_string(++n)}};
    auto prompt = rt::apply_chat_template(*(*model)->chat_template(), chat, true);
    auto ids = (*model)->tokenize(*prompt, true, true);
    if (!ids) return state.SkipWithError("no tokens");
    ctx.clear_memory();
    if (!ctx.decode(*ids, 0, ids->size() - 1)) return state.SkipWithError("prompt decode failed");
    auto pos = static_cast<std::int32_t>(ids->size());
    std::int32_t index = static_cast<std::int32_t>(ids->size() - 1);
    for (std::uint32_t i = 0; i < kAnswer; ++i) {
      // The thread's own greedy choice, so that the two loops differ only in what surrounds the decodes.
      const rt::Token t = llm::local::best_token(ctx.logits(index));
      ++tokens;
      if ((*model)->is_end_of_generation(t)) break;
      const rt::Token one[] = {t};
      if (!ctx.decode(one, pos++, 0)) return state.SkipWithError("decode failed");
      index = 0;
    }
  }
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_TimeToFirstToken(benchmark::State& state) {
  WarmThread local;
  if (!local.ready) return state.SkipWithError("the local model thread did not answer");
  auto& door = local.door;
  double first_ms = 0;
  int n = 0;
  for (auto _ : state) {
    auto r = request("a fresh prompt number " + std::to_string(++n) + ": " + kUser);
    r.max_tokens = 2;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> first;
    auto answer = llm::local::stream(door, r, [&](std::string_view) {
      if (!first) first = std::chrono::steady_clock::now();
    });
    if (!answer) return state.SkipWithError(answer.error().message().c_str());
    first_ms += std::chrono::duration<double, std::milli>(first.value_or(std::chrono::steady_clock::now()) - start).count();
  }
  state.counters["first_token_ms"] = benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
}

// One answer through the thread as llama.cpp's own tools give one: the whole prompt read afresh (a
// new system text each time, so nothing is cached), then a greedy answer without lookup drafting.
// bench/llama-vs-tools runs the tools on the same prompt (written to VX_BENCH_PROMPT_OUT) and the
// same counts and prints the ratios.
void BM_AnswerLikeTheTools(benchmark::State& state) {
  ::setenv("VX_NO_LOOKUP", "1", 1);
  WarmThread local;
  if (!local.ready) return state.SkipWithError("the local model thread did not answer");
  auto& door = local.door;
  static const std::regex read_line("read (\\d+) of (\\d+) prompt tokens and produced (\\d+) in");
  // A second copy of the tokenizer: after each answer it tokenises that answer's prompt once, untimed,
  // with its caches as cold as the thread's were (the tools tokenise their prompt once as well, but
  // outside their timings; bench/llama-vs-tools adds this time to theirs).
  rt::silence_log();
  auto vocab = rt::Model::load(local.setup.gguf, {.vocab_only = true});
  if (!vocab) return state.SkipWithError(vocab.error().text.c_str());
  const auto chat_template = (*vocab)->chat_template();
  if (!chat_template) return state.SkipWithError("the model carries no chat template");
  std::vector<double> ms;
  std::vector<double> tokenise_ms;
  int prompt_tokens = 0;
  int read_tokens = 0;
  int produced = 0;
  int n = 0;
  for (auto _ : state) {
    core::log::Capture logs;
    auto r = request(kUser);
    r.system = std::to_string(++n) + ". " + kSystem;
    const auto start = std::chrono::steady_clock::now();
    auto answer = llm::local::complete(door, r);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answer) return state.SkipWithError(answer.error().message().c_str());
    for (const auto& record : logs.of("vorbellix_lib::llm::local")) {
      std::smatch m;
      if (std::regex_search(record.message, m, read_line)) {
        read_tokens = std::stoi(m[1]);
        prompt_tokens = std::stoi(m[2]);
        produced = std::stoi(m[3]);
      }
    }
    const std::vector<rt::ChatMessage> chat = {{"system", r.system}, {"user", r.user}};
    auto prompt = rt::apply_chat_template(*chat_template, chat, true);
    if (!prompt) return state.SkipWithError("the chat would not render");
    const auto tokenise_start = std::chrono::steady_clock::now();
    auto tokens = (*vocab)->tokenize(*prompt, true, true);
    tokenise_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tokenise_start).count());
    if (!tokens) return state.SkipWithError("the prompt would not tokenise");
    if (n == 1) {
      // The prompt as the thread rendered it for the first answer, for the tools to read.
      if (const char* out = std::getenv("VX_BENCH_PROMPT_OUT")) std::ofstream(out, std::ios::binary) << *prompt;
    }
  }
  ::unsetenv("VX_NO_LOOKUP");
  std::sort(ms.begin(), ms.end());
  std::sort(tokenise_ms.begin(), tokenise_ms.end());
  state.counters["prompt_tokens"] = prompt_tokens;
  // The template's opening (before the system text) stays cached from the answer before.
  state.counters["read_tokens"] = read_tokens;
  state.counters["answer_tokens"] = produced;
  state.counters["answer_ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
  state.counters["tokenise_ms"] = tokenise_ms.empty() ? 0.0 : tokenise_ms[tokenise_ms.size() / 2];
}

BENCHMARK(BM_ThroughTheThread)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_DirectDecodeLoop)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_TimeToFirstToken)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AnswerLikeTheTools)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace
