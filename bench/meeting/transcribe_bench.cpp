// Echo phrases: find_phrases on a microphone line and the other side's lines as both double; the
// matching compares every unit of the line with every unit of every phrase, so each doubling of
// both should cost about four times as much (the counter "pairs" is |T| x the units of all phrases).
//
// Dictionary echo: how many stretches get a second decode as the dictionary grows from 10 to 1,000
// terms. The corpus holds 190 ordinary lines that mention a term or two and 10 lines made mostly of
// terms; only those 10 are suspect, whatever the dictionary's size ("second_decodes" should stay 10).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "meeting/lines/echo_phrases.hpp"
#include "meeting/live/transcribe_echo.hpp"
#include "stt/engine.hpp"

namespace vorbellix::meeting {
namespace {

std::string pseudo_word(std::mt19937& rng, int vocabulary) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo"};
  int index = std::uniform_int_distribution<int>(0, vocabulary - 1)(rng);
  std::string word;
  do {
    word += kSyllables[index % 8];
    index /= 8;
  } while (index > 0);
  return word;
}

std::string line_of(std::mt19937& rng, int words, int vocabulary) {
  std::string out;
  for (int i = 0; i < words; ++i) out += (i ? " " : "") + pseudo_word(rng, vocabulary);
  return out;
}

void BM_FindPhrases(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  const std::string text = line_of(rng, n, 60);
  std::vector<std::string> phrases;
  for (int i = 0; i < n; ++i) phrases.push_back(line_of(rng, 12, 60));
  for (auto _ : state) benchmark::DoNotOptimize(lines::find_phrases(text, phrases));
  state.counters["pairs"] = static_cast<double>(n) * 12.0 * n;
  state.SetComplexityN(n);
}
BENCHMARK(BM_FindPhrases)->RangeMultiplier(2)->Range(8, 256)->Complexity(benchmark::oNSquared);

// Answers every decode with the same text and counts the decodes made without the dictionary.
class CountingEngine final : public stt::SttEngine {
 public:
  std::string id() const override { return "counting"; }
  std::string name() const override { return "Counting"; }
  stt::EngineCapabilities capabilities() const override {
    stt::EngineCapabilities c;
    c.accepts_vocabulary = true;
    return c;
  }
  std::expected<void, stt::SttError> check() override { return {}; }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip, const stt::TranscribeOptions& o) override {
    if (o.vocabulary.empty()) ++second_decodes;
    stt::Transcript t;
    t.text = "and then we talked about other things";
    return t;
  }
  std::size_t second_decodes = 0;
};

void BM_EchoSecondDecodes(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::vector<std::string> terms;
  for (int i = 0; i < size; ++i) terms.push_back("Zq" + std::to_string(i) + "term");
  std::mt19937 rng(11);
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> words;
    for (int w = 0; w < 12; ++w) words.push_back(pseudo_word(rng, 500));
    const bool echo = i % 20 == 0;
    const int term_words = echo ? 8 : 1 + i % 2;
    for (int k = 0; k < term_words; ++k)
      words[static_cast<std::size_t>(k)] = terms[std::uniform_int_distribution<int>(0, size - 1)(rng)];
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    lines.push_back(line);
  }
  stt::AudioClip clip;
  clip.samples.assign(16000, 0.0f);
  stt::TranscribeOptions options;
  options.vocabulary = terms;
  std::size_t per_pass = 0;
  for (auto _ : state) {
    CountingEngine engine;
    for (const auto& line : lines)
      benchmark::DoNotOptimize(live::drop_dictionary_echo(line, engine, clip, options));
    per_pass = engine.second_decodes;
  }
  state.counters["second_decodes"] = static_cast<double>(per_pass);
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_EchoSecondDecodes)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace vorbellix::meeting
