// The guard's word alignment is the only pass that grows with the product of the two word counts;
// every other pass of the clean-up kernel grows with the text. The 1,000 x 1,000 case is the largest
// a clean-up sends (the word budget), to be read against the local model's time limit for 1,000
// words (700 ms + 40 ms a word = 40.7 s).
#include <benchmark/benchmark.h>

#include <string>

#include "pipeline/internal/guard/align.hpp"
#include "pipeline/internal/guard/guard.hpp"
#include "pipeline/snippets.hpp"
#include "pipeline/transforms/rules.hpp"
#include "settings/shipped_transforms.hpp"

namespace {

using namespace vorbellix;

// Builds n words joined by single spaces, the same text for the same n and salt. Two texts of
// equal n with salts 0 and 3 differ in every fifth word, from the first on, and agree elsewhere.
// With n = 0 the result is empty.
std::string words(std::size_t n, std::size_t salt) {
  static const char* kWords[] = {"the", "build", "failed", "again", "because", "deploy", "script", "timed",
                                 "out", "while", "waiting", "for", "database", "migration", "to", "finish"};
  std::string s;
  for (std::size_t k = 0; k < n; ++k) {
    if (k) s += ' ';
    // 7 and 16 share no factor, so with salt 0 all 16 words appear before the text repeats. At k =
    // 5 salt 0 picks 35 % 16 = 3, "again", and salt 3 picks 38 % 16 = 6, "script"; 1,000 words
    // differ in 200 places.
    s += kWords[(k * 7 + salt * (k % 5 == 0 ? 1 : 0)) % 16];
  }
  return s;
}

void Align(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string spoken = words(n, 0);
  const std::string model = words(n, 3);
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::guard::align(spoken, model));
  // N is the product of the two word counts, so the linear fit is over n * n: 1,000 words a side
  // give 1,000,000.
  state.SetComplexityN(static_cast<benchmark::IterationCount>(n * n));
}
BENCHMARK(Align)->RangeMultiplier(2)->Range(125, 1000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void CheckCleanup(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string spoken = words(n, 0);
  const std::string model = words(n, 3);
  const auto clean = settings::builtin_transforms().front();
  const std::vector<std::string> terms;
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::guard::check_cleanup(spoken, model, clean, terms));
}
BENCHMARK(CheckCleanup)->Arg(1000)->Unit(benchmark::kMillisecond);

void Tokenize(benchmark::State& state) {
  const std::string text = words(static_cast<std::size_t>(state.range(0)), 0);
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::guard::tokenize(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(Tokenize)->RangeMultiplier(10)->Range(100, 10000)->Complexity(benchmark::oN);

void RuleSteps(benchmark::State& state) {
  using settings::Step;
  // With salt 0 "failed" stands at k = 14, 30, 46 and so on, so 100 words hold it six times.
  const std::vector<Step> steps{Step{Step::Replace{"fail(ed)?", "broke", true, true}},
                                Step{Step::Case{settings::CaseMode::Sentence}}, Step{Step::Trim{}}};
  const std::string text = words(static_cast<std::size_t>(state.range(0)), 0);
  // Made once outside the loop: whatever apply_steps stores in it on the first pass is still there
  // for the later ones.
  pipeline::transforms::rules::RulePatterns patterns;
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::transforms::rules::apply_steps(steps, text, patterns));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(RuleSteps)->RangeMultiplier(10)->Range(100, 10000)->Complexity(benchmark::oN);

void ExpandSnippets(benchmark::State& state) {
  std::vector<settings::Snippet> list;
  // None of trigger0 to trigger19 occurs in the generated text, so this times the search without a
  // match.
  for (int k = 0; k < 20; ++k) list.push_back({"s" + std::to_string(k), "trigger" + std::to_string(k), "body", {}});
  const std::string text = words(static_cast<std::size_t>(state.range(0)), 0);
  const pipeline::snippets::SnippetVariables vars;
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::expand_snippets(text, list, vars));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ExpandSnippets)->RangeMultiplier(10)->Range(100, 10000)->Complexity(benchmark::oN);

}  // namespace
