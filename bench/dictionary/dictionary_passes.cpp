// The dictionary passes over dictations of 100 to 10,000 words in several languages. Each pass
// should be linear in the text's length for a fixed dictionary and fixed tables: the reported
// complexity (oN) and the time per word at 100, 1,000 and 10,000 words show whether it is.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/disfluency/model_only.hpp"
#include "dictionary/formatting/lists.hpp"
#include "dictionary/matching.hpp"
#include "dictionary/replacements.hpp"
#include "dictionary/shaping.hpp"
#include "dictionary/word_budget.hpp"
#include "text/words.hpp"

namespace {

using namespace vorbellix::dictionary;
using vorbellix::text::count_words;

// Times the dictionary passes on generated text whose words come from small per-language lists. A
// corpus and a word count select one run: dictation builds the text, run hands it to the pass in
// the timing loop, and sizes registers the combinations. The generator starts from a fixed seed,
// so different passes see the same text for the same corpus and size. Passes that need a
// dictionary share one constant instance.
struct Corpus {
  std::string_view language;
  std::vector<std::string_view> words;
  std::string_view comma;
  std::string_view stop;
  // False for Chinese, where neither words nor sentences are separated by a space.
  bool spaces = true;
};

// Everyday words with a few that the dictionary below knows, so every pass has work to do.
const std::array<Corpus, 5> kCorpora{{
    {"en",
     {"we",   "need",      "to",     "buy",      "milk",    "eggs", "bread", "and", "the",     "report",
      "teh",  "kubernets", "deploy", "tomorrow", "morning", "i",    "think", "so",  "meeting", "list",
      "send", "it",        "to",     "anna",     "no",      "wait", "at",    "five"},
     ",",
     "."},
    {"ru",
     {"мы",     "подняли", "Кубернетес", "вчера",  "я",    "пишу", "на",     "джаваскрипт",
      "надо",   "купить",  "хлеб",       "молоко", "и",    "сыр",  "ну",     "это",
      "хорошо", "завтра",  "встреча",    "в",      "пять", "нет",  "погоди", "отчёт"},
     ",",
     "."},
    {"de",
     {"wir",    "müssen", "milch",       "eier", "und",  "brot",  "kaufen", "der",  "bericht", "ist", "fertig",
      "morgen", "früh",   "besprechung", "also", "nein", "warte", "um",     "fünf", "uhr",     "teh"},
     ",",
     "."},
    {"es",
     {"tenemos", "que", "comprar", "leche", "huevos", "y", "pan", "el", "informe", "está", "listo", "mañana", "reunión",
      "o", "sea", "a", "las", "cinco", "kubernets"},
     ",",
     "."},
    {"zh",
     {"我们", "明天", "下午", "三点", "开会",   "不对", "四点", "需要", "买",   "牛奶",
      "鸡蛋", "和",   "面包", "嗯",   "我觉得", "可以", "报告", "已经", "写好", "了"},
     "，",
     "。",
     false},
}};

// A dictation of about `words` words: sentences of 12 words with a comma after the fifth.
std::string dictation(const Corpus& corpus, std::size_t words) {
  std::string text;
  std::uint32_t seed = 12345;
  std::size_t written = 0;
  // The length is tested only between sentences, so the text ends on a full one and can overshoot:
  // at twelve counted words a sentence, a request for 100 gives nine sentences, or 108 words. Each
  // test recounts the whole text, a cost that stays outside the timing loop.
  while (count_words(text) < words) {
    for (std::size_t i = 0; i < 12; ++i, ++written) {
      // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The low bits of
      // such a sequence repeat quickly, so the pick below drops eight of them. The first step
      // turns 12345 into 87628868; shifted, that is 342300, which modulo the 28 English words
      // gives index 0, "we".
      seed = seed * 1664525u + 1013904223u;
      if (i > 0 && corpus.spaces) text += ' ';
      text += corpus.words[(seed >> 8) % corpus.words.size()];
      if (i == 4) text += corpus.comma;
    }
    text += corpus.stop;
    // The inner loop puts no space before a sentence's first word, so this one keeps it apart from
    // the previous stop.
    if (corpus.spaces) text += ' ';
  }
  return text;
}

// Some entries are there to match the corpora: "kubernets" occurs in the English and Spanish
// lists, "teh" in the English and German ones, and "开会" in the Chinese one.
Dictionary bench_dictionary() {
  Dictionary d;
  d.enabled = true;
  d.terms = {{"Kubernetes", {"kubernets", "cooper netties"}},
             {"JavaScript", {"java script"}},
             {"Jenkins", {}},
             {"GitHub", {"git hub"}},
             {"PostgreSQL", {"postgres sequel"}},
             {"TypeScript", {"type script"}},
             {"Anna", {}},
             {"会议", {"开会"}}};
  // These twenty terms bring the list to 28. No corpus contains "product", so they add lookup work
  // without a spelled-out match.
  for (int i = 0; i < 20; ++i) d.terms.push_back({"Product" + std::to_string(i), {"product " + std::to_string(i)}});
  d.replacements = {{"teh", "the"}, {"gonna", "going to"}, {"wanna", "want to"}, {"btw", "by the way"}};
  return d;
}

const Dictionary& dictionary() {
  // Created on first use and then handed out by reference, so the passes don't pay for a new
  // dictionary at each call.
  static const Dictionary d = bench_dictionary();
  return d;
}

// Runs `pass` on a dictation of state.range(1) words in corpus state.range(0).
template <class Pass>
void run(benchmark::State& state, Pass pass) {
  const Corpus& corpus = kCorpora[static_cast<std::size_t>(state.range(0))];
  const std::size_t words = static_cast<std::size_t>(state.range(1));
  const std::string text = dictation(corpus, words);
  state.SetLabel(std::string(corpus.language));
  for (auto _ : state) benchmark::DoNotOptimize(pass(text, corpus.language));
  state.SetComplexityN(static_cast<std::int64_t>(words));
  // The flags turn the word count into time per word: words times iterations divided by elapsed
  // seconds, then inverted. If 1,000 words take 50 µs, the value is 5e-8 seconds, or 50 ns. A
  // linear pass keeps it roughly level as the text grows.
  state.counters["ns_per_word"] = benchmark::Counter(
      static_cast<double>(words), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t corpus = 0; corpus < static_cast<std::int64_t>(kCorpora.size()); ++corpus) {
    // The argument order must match run, which reads the corpus index first and the word count
    // second. With five corpora and five sizes, each benchmark gets 25 runs.
    for (std::int64_t words : {100, 1000, 2000, 5000, 10000}) b->Args({corpus, words});
  }
  b->Unit(benchmark::kMicrosecond);
}

void BM_ApplyDictionary(benchmark::State& state) {
  run(state, [](const std::string& text, std::string_view) { return apply_dictionary(text, dictionary()); });
}
BENCHMARK(BM_ApplyDictionary)->Apply(sizes);

void BM_ApplyTerms(benchmark::State& state) {
  run(state, [](const std::string& text, std::string_view) { return apply_terms(text, dictionary()); });
}
BENCHMARK(BM_ApplyTerms)->Apply(sizes);

void BM_TermsUsedIn(benchmark::State& state) {
  run(state, [](const std::string& text, std::string_view) { return terms_used_in(dictionary().terms, text); });
}
BENCHMARK(BM_TermsUsedIn)->Apply(sizes);

void BM_TermsSpelledIn(benchmark::State& state) {
  run(state, [](const std::string& text, std::string_view) { return terms_spelled_in(dictionary().terms, text); });
}
BENCHMARK(BM_TermsSpelledIn)->Apply(sizes);

void BM_JoinSpokenLists(benchmark::State& state) {
  run(state,
      [](const std::string& text, std::string_view language) { return formatting::join_spoken_lists(text, language); });
}
BENCHMARK(BM_JoinSpokenLists)->Apply(sizes);

void BM_ModelOnlyReason(benchmark::State& state) {
  run(state, [](const std::string& text, std::string_view language) {
    // The pass takes a list of languages, so the corpus language is wrapped in an array of one
    // that lives until the call returns.
    const std::string languages[] = {std::string(language)};
    return disfluency::model_only_reason(languages, text);
  });
}
BENCHMARK(BM_ModelOnlyReason)->Apply(sizes);

void BM_ClipToWordBudget(benchmark::State& state) {
  run(state, [](const std::string& text, std::string_view) { return clip_to_word_budget(text); });
}
BENCHMARK(BM_ClipToWordBudget)->Apply(sizes);

// Dictionary, terms and every rule pass, as a dictation is shaped.
void BM_ShapeText(benchmark::State& state) {
  run(state, [](const std::string& text, std::string_view language) {
    return shape_text(text, dictionary(), true, language);
  });
}
BENCHMARK(BM_ShapeText)->Apply(sizes);

// The same text cut into runs that alternate between the corpus language and English every 50
// words, each shaped in its own language and stitched.
void BM_ShapeRuns(benchmark::State& state) {
  run(state, [](const std::string& text, std::string_view language) {
    // The runs are rebuilt in every iteration because shape_runs is given them by move; the time
    // therefore includes the cutting and copying.
    std::vector<TextRun> runs;
    std::size_t start = 0;
    bool other = false;
    while (start < text.size()) {
      // The cut is counted in bytes, 300 at a time, and may fall inside a word. The loop below
      // moves it past UTF-8 continuation bytes so that no character is split: a cut in the middle
      // of a two-byte Cyrillic letter moves on by one byte.
      std::size_t end = std::min(text.size(), start + 300);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      // Only the language tag alternates; the text is still the corpus's own, so every second
      // Russian run is shaped as English. For the English corpus both tags are the same.
      runs.push_back({other ? "en" : std::string(language), text.substr(start, end - start)});
      other = !other;
      // The next run starts where this one ended, so the runs cover the text without gaps or
      // overlap.
      start = end;
    }
    return shape_runs(std::move(runs), dictionary(), true);
  });
}
BENCHMARK(BM_ShapeRuns)->Apply(sizes);

}  // namespace
