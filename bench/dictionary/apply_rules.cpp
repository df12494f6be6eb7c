// The rule passes of smart formatting on 10 KB and 100 KB of mixed dictation (English, Russian,
// German, Chinese and Japanese sentences with hesitations, spoken commands, repeats, fillers,
// corrections and lists). The passes should be linear in the text's length: the time per byte at
// both sizes and the fitted complexity show whether they are.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dictionary/internal/rules.hpp"

namespace {

constexpr std::array<std::string_view, 12> kPieces = {
    "um so comma we meet at five, no, six new line ",
    "I I think the report is ready. it was, you know, great. ",
    "first buy milk second buy eggs. ",
    "well, we need to send it to John, sorry, to Mary. ",
    "э-э мы идем домой, ну, еще раз все работает. ",
    "вот это вот хорошо, как говорится, и точка ",
    "äh wir gehen morgen new line ",
    "明天下午三点，不对，四点。我们这个这个问题。 ",
    "えーと、明日行きます。 ",
    "The meeting starts at nine tomorrow. Please send me the numbers by Friday. ",
    "she said \"um, stop\" and left. the the cat sat on the mat. ",
    "it costs ten dollars, I mean, twelve dollars. ",
};

std::string mixed_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += kPieces[i % kPieces.size()];
  return text;
}

void run(benchmark::State& state, std::optional<std::string_view> language) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = vorbellix::dictionary::apply_rules(text, true, language);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}

void BM_ApplyRulesNoLanguage(benchmark::State& state) { run(state, std::nullopt); }
void BM_ApplyRulesEnglish(benchmark::State& state) { run(state, std::string_view("en")); }
void BM_ApplyRulesChinese(benchmark::State& state) { run(state, std::string_view("zh")); }

BENCHMARK(BM_ApplyRulesNoLanguage)->Arg(10 * 1024)->Arg(100 * 1024)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRulesEnglish)->Arg(10 * 1024)->Arg(100 * 1024)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRulesChinese)->Arg(10 * 1024)->Arg(100 * 1024)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
