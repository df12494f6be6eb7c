/*
 * Checks how a Whisper transcription is planned, retried and served by an engine. The first tests
 * need no model: they feed made-up token counters and decodes to the functions that choose each
 * pass's settings, build its prompt within a token budget, and decide whether a looping decode is
 * run again, cut or kept. The later ones run an engine on a generated model and follow it from
 * empty to loaded, through unloading and back, along with the input it refuses. The last test
 * joins the two halves by checking the prompt budget with the model's own tokenizer.
 */
#include "stt/local/whisper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "fixtures/generated.hpp"
#include "fixtures/models.hpp"
#include "models/registry.hpp"
#include "stt/local/whisper_priming.hpp"
#include "text/white_space.hpp"

namespace vorbellix::stt::local {
namespace {

namespace fx = tests::fixtures;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vorbellix_lib::stt::local::whisper";

std::string repeat(std::string_view phrase, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + std::string(phrase);
  return out;
}

RawRun decode_of(std::string text, std::int64_t end_ms = 2000) {
  RawRun d;
  // The segment copies the text, so this has to come before the move into the full text.
  d.segments.push_back({text, 0, end_ms});
  d.text = std::move(text);
  return d;
}

std::vector<std::string> lines(const core::log::Capture& cap) {
  std::vector<std::string> out;
  // Keeps the messages of this one log target, so lines logged elsewhere during a decode cannot
  // upset the comparison.
  for (const auto& r : cap.of(kTarget)) out.push_back(r.message);
  return out;
}

TEST(WhisperPasses, SettingsOfEachPass) {
  TranscribeOptions options;
  options.language = "de";
  options.translate = true;
  options.temperature = 0.4f;
  struct Row {
    int pass;
    std::optional<float> temperature;
    std::optional<bool> condition_on_previous;
  };
  // The caller's temperature of 0.4 holds for pass 0 only; both retries use 0.2 instead, and pass
  // 2 also stops conditioning on earlier text. An empty value means the setting is left to the
  // library.
  const std::vector<Row> rows = {{0, 0.4f, std::nullopt}, {1, 0.2f, std::nullopt}, {2, 0.2f, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pass);
    const auto run = whisper::pass_options(options, r.pass, "prompt");
    EXPECT_EQ(run.language, "de");
    EXPECT_TRUE(run.translate);
    EXPECT_EQ(run.initial_prompt, "prompt");
    EXPECT_EQ(run.temperature, r.temperature);
    EXPECT_EQ(run.condition_on_previous, r.condition_on_previous);
    EXPECT_EQ(run.temperature_increment, std::nullopt) << "the library's fallback stays as it is";
    EXPECT_EQ(run.threads, std::nullopt);
  }
  options.temperature = 0.0f;
  EXPECT_EQ(whisper::pass_options(options, 0, std::nullopt).temperature, std::nullopt)
      << "a temperature of 0 is left to the library";
}

TEST(WhisperPasses, PromptOfEachPassWithinTheBudget) {
  // One token per two characters, as a stand-in tokenizer.
  const whisper::TokenCounter halves = [](std::string_view t) -> std::optional<std::size_t> { return t.size() / 2; };
  const whisper::TokenCounter fails = [](std::string_view) -> std::optional<std::size_t> { return std::nullopt; };
  const std::string en(*whisper_priming::priming_prompt("en"));
  const auto opts = [](std::optional<std::string> prompt, std::vector<std::string> vocabulary, bool translate = false) {
    TranscribeOptions o;
    o.prompt = std::move(prompt);
    o.vocabulary = std::move(vocabulary);
    o.translate = translate;
    return o;
  };
  // 43 tokens for the 86-byte sentence, plus 1; each ", wordNN" costs 4, so 39 terms fit (44 + 156 = 200).
  std::vector<std::string> many;
  // Fifty terms, word10 to word59, and then "x". The 39 that fit end at word48 and use up the 200
  // tokens exactly, so even "x", which costs 3 / 2 = 1 with its separator, would make 201.
  for (int i = 10; i < 60; ++i) many.push_back("word" + std::to_string(i));
  many.push_back("x");
  std::string kept_many = en + " ";
  for (int i = 10; i < 49; ++i) kept_many += (i > 10 ? ", " : "") + ("word" + std::to_string(i));
  kept_many += ".";
  struct Case {
    const char* name;
    TranscribeOptions options;
    int pass;
    whisper::TokenCounter counter;
    std::optional<std::string> prompt;
  };
  // The prompt option "en" is a code that selects the style sentence, not literal prompt text.
  // With a sentence, terms are trimmed and closed with a full stop. Without one they are joined
  // untouched, which is why " Figma " leaves two spaces after the comma when translating. "en-US"
  // has no sentence because the code is looked up whole.
  const std::vector<Case> cases = {
      {"style sentence and two terms", opts("en", {"Kubernetes", " Figma "}), 0, halves, en + " Kubernetes, Figma."},
      {"translating: the terms alone, as they are", opts("en", {"Kubernetes", " Figma "}, true), 0, halves,
       "Kubernetes,  Figma "},
      {"blank terms are skipped", opts("en", {"  ", "Figma"}), 1, halves, en + " Figma."},
      {"no terms: the sentence alone", opts("en", {}), 0, halves, en},
      {"no style sentence for the code: the terms joined", opts("en-US", {"A", "B"}), 0, halves, "A, B"},
      {"nothing at all", opts(std::nullopt, {}), 0, halves, std::nullopt},
      {"pass 2 has neither sentence nor terms", opts("en", {"Kubernetes"}), 2, halves, std::nullopt},
      {"terms past 200 tokens go, a later short one too", opts("en", many), 0, halves, kept_many},
      {"a failing tokenizer counts characters", opts("en", many), 0, fails, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prompt = whisper::initial_prompt(c.options, c.pass, c.counter);
    // This row is told apart by its name and checked by its ending, so its empty expected prompt
    // is not used. If the row is renamed, this text must change too, or the row falls through to
    // the equality check below and fails.
    if (std::string_view(c.name) == "a failing tokenizer counts characters") {
      // 86 characters: 44 + 1; ", wordNN" is 8 characters: 5 each, so 31 terms fit (45 + 155 = 200).
      ASSERT_TRUE(prompt);
      EXPECT_TRUE(prompt->ends_with(", word40.")) << *prompt;
      continue;
    }
    EXPECT_EQ(prompt, c.prompt);
  }
}

TEST(WhisperPasses, RetriesOnlyALoopAndLogsTheKeptDecode) {
  const std::string loop = repeat("going home", 15);
  struct Case {
    const char* name;
    std::vector<std::expected<RawRun, SttError>> runs;  // the answers of passes 0, 1, 2
    std::size_t passes_run;
    std::string text;
    std::vector<std::string> lines;
  };
  const auto fail = std::unexpected(SttError::provider("whisper failed: boom"));
  // The loop is 30 words: 15 a second over 2 s, which triggers a retry, but 1.5 a second over 20
  // s, which does not. The sample count is the same in both rows, so the segment times decide. Log
  // lines count decodes from 1 while passes count from 0, so "kept decode 2" is pass 1. A loop
  // that returns in all three passes is kept whole; otherwise the kept loop is cut to one phrase.
  // A failed retry ends the retries and is not counted, hence "1 of 1".
  const std::vector<Case> cases = {
      {"a clean first decode is one run", {decode_of("hello there")}, 1, "hello there", {}},
      {"a loop at a plausible rate is kept as it is", {decode_of(loop, 20000)}, 1, loop, {}},
      {"the same loop three times: pass 0 uncut",
       {decode_of(loop), decode_of(loop), decode_of(loop)}, 3, loop,
       {"whisper repeated itself on 2.0 s of audio; decoding it again", "kept decode 1 of 3"}},
      {"a clean retry ends the retries",
       {decode_of(loop), decode_of("going home tonight"), decode_of(loop)}, 2, "going home tonight",
       {"whisper repeated itself on 2.0 s of audio; decoding it again", "kept decode 2 of 2"}},
      {"three loops without a shared phrase: the cut one is kept",
       {decode_of(loop), decode_of(repeat("going home", 6)), decode_of(repeat("home going", 9))}, 3, "going home",
       {"whisper repeated itself on 2.0 s of audio; decoding it again", "kept decode 2 of 3, its loop cut"}},
      {"a failed retry keeps what came before",
       {decode_of(loop), fail}, 2, "going home",
       {"whisper repeated itself on 2.0 s of audio; decoding it again",
        "a whisper retry failed; keeping what came before: provider error: whisper failed: boom",
        "kept decode 1 of 1, its loop cut"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture cap;
    std::size_t ran = 0;
    auto result = whisper::decode_with_retries(32000, [&](int pass) {
      ++ran;
      // Passes have to be asked for in order, 0, 1, 2, because the pass number picks the prepared
      // answer.
      EXPECT_EQ(static_cast<std::size_t>(pass), ran - 1);
      return c.runs[static_cast<std::size_t>(pass)];
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(ran, c.passes_run);
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(lines(cap), c.lines);
  }
  // With no earlier decode to fall back on, a failure in pass 0 is handed to the caller as it is.
  auto failed = whisper::decode_with_retries(16000, [](int) -> std::expected<RawRun, SttError> {
    return std::unexpected(SttError::provider("whisper failed: first"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "whisper failed: first");
}

TEST(WhisperPasses, VersionCheck) {
  // The library may add a suffix after "-" or "+" to the version it was built against. An empty
  // built version matches nothing, although it is a prefix of every string.
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {"1.9.1", "1.9.1", true}, {"1.9.1-dirty", "1.9.1", true}, {"1.9.1+abc", "1.9.1", true},
      {"1.9.2", "1.9.1", false}, {"1.9", "1.9.1", false},       {"1.9.1", "", false},
  };
  for (const auto& [library, built, ok] : rows) EXPECT_EQ(whisper::version_matches(library, built), ok) << library;
}

class WhisperEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    GTEST_SKIP() << "built without the local inference stack";
#endif
    // Every decode of this model ends at once, so these tests time the engine's own work.
    auto model = fx::brief_whisper_model();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use model_
    // without checking it.
    ASSERT_TRUE(model) << model.error().text;
    model_ = *model;
  }
  static AudioClip speech() {
    AudioClip clip;
    clip.samples = fx::speech_samples("whisper-speech", "The quick brown fox jumps over the lazy dog. It is a sunny day.");
    // 16000 samples a second is 16 per millisecond, so 32000 samples give 2000 ms.
    clip.duration_ms = static_cast<std::uint32_t>(clip.samples.size() / 16);
    return clip;
  }
  // One decoding thread: ggml's spinning workers make a busy machine measure its load instead.
  static std::shared_ptr<WhisperEngine> engine_of(const fs::path& path) {
    auto engine = whisper::new_engine(path);
    engine->set_threads(1);
    return engine;
  }
  fs::path model_;
};

TEST_F(WhisperEngineTest, TranscribesWithTheGeneratedModelAndLoadsOnce) {
  auto engine = engine_of(model_);
  EXPECT_EQ(engine->label(), "whisper-tiny-brief");
  EXPECT_EQ(engine->name(), "Whisper (whisper-tiny-brief)");
  EXPECT_EQ(engine->probe(), SlotState::Empty);
  // The counter covers every load made through the registry, so the test compares differences from
  // this starting value.
  const auto loads = models::registry::model_loads();
  TranscribeOptions options;
  options.language = "en";
  options.prompt = "en";
  options.vocabulary = {"Kubernetes"};
  AudioClip clip = speech();
  ASSERT_GT(clip.samples.size(), 16000u);
  auto first = engine->transcribe(clip, options);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->provider, "local.whisper");
  EXPECT_EQ(first->model, "whisper-tiny-brief");
  EXPECT_TRUE(first->unhinted_terms.empty());
  EXPECT_EQ(first->confidence, std::nullopt);
  EXPECT_EQ(first->language, "en");
  EXPECT_EQ(engine->probe(), SlotState::Loaded);
  {
    // The guard lives only inside these braces. It has to be gone before the next transcribe,
    // which stores its own result in the same place.
    auto last = engine->last_result.lock();
    ASSERT_TRUE(last && **last);
    EXPECT_EQ((**last)->text, first->text);
    for (const auto& s : (**last)->segments) {
      EXPECT_EQ(s.text, std::string(text::trim(s.text)));
      EXPECT_LE(s.start_ms, s.end_ms);
    }
  }
  auto second = engine->transcribe(clip, options);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(models::registry::model_loads() - loads, 1u) << "a model loads once per engine value";

  engine->unload();
  EXPECT_EQ(engine->probe(), SlotState::Empty);
  auto after = engine->transcribe(clip, options);
  ASSERT_TRUE(after) << "unloading leaves the engine usable: it loads again";
  EXPECT_EQ(models::registry::model_loads() - loads, 2u);
}

TEST_F(WhisperEngineTest, LengthRateAndMissingModel) {
  auto engine = engine_of(model_);
  // The stated duration is independent of the 8000 silent samples, so the length limit can be
  // tested without ten minutes of audio.
  const auto clip = [](std::uint32_t rate, std::uint32_t ms) {
    AudioClip c;
    c.sample_rate = rate;
    c.duration_ms = ms;
    c.samples.assign(8000, 0.0f);
    return c;
  };
  // The limit works on whole seconds: 600,999 ms counts as 600 and passes, while 601,000 ms counts
  // as 601 and is refused.
  auto accepted = engine->transcribe(clip(16000, 600'999), {});
  EXPECT_TRUE(accepted) << accepted.error().message();
  struct Case {
    const char* name;
    std::shared_ptr<WhisperEngine> engine;
    AudioClip clip;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"601,000 ms", engine, clip(16000, 601'000), "audio too long: 601s exceeds provider limit 600s"},
      {"8 kHz", engine, clip(8000, 1000), "provider error: expected 16000 Hz audio, got 8000"},
      {"no model file", whisper::new_engine(model_.parent_path() / "absent.bin"), clip(16000, 1000),
       "model absent is not downloaded"},
      {"not a model file", whisper::new_engine(fx::fixture_script("make_whisper_model.py")), clip(16000, 1000),
       "provider error: could not load make_whisper_model: load "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.engine->transcribe(c.clip, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // A label is the file name without its extension, and "/" has no file name, so the general name
  // stands in. The capabilities below are answered from the path alone, before anything is loaded.
  EXPECT_EQ(whisper::new_engine("/")->label(), "whisper");
  EXPECT_TRUE(whisper::new_engine("/m/whisper-small-Q5_K_M.gguf")->capabilities().supports_translation);
  EXPECT_FALSE(whisper::new_engine("/m/whisper-large-v3-turbo-Q5_K_M.gguf")->capabilities().supports_translation);
  EXPECT_FALSE(engine_of(model_)->capabilities().supports_translation) << "no catalog row owns it";
  EXPECT_FALSE(whisper::new_engine("/models/ggml-tiny.bin")->check());
}

TEST_F(WhisperEngineTest, TokenCountsOfTheRealModelKeepThePromptWithinBudget) {
  auto engine = engine_of(model_);
  ASSERT_TRUE(whisper::ensure_session(*engine));
  // This guard must stay alive to the end of the test, since model and the counter built on it
  // refer into the session it holds.
  auto g = engine->session.lock();
  ASSERT_TRUE(g && **g);
  const auto& model = (**g)->model;
  const whisper::TokenCounter count = [&](std::string_view t) -> std::optional<std::size_t> {
    auto tokens = model->tokenize(t);
    return tokens ? std::optional<std::size_t>(tokens->size()) : std::nullopt;
  };
  std::vector<std::string> terms;
  for (int i = 0; i < 120; ++i) terms.push_back("Term" + std::to_string(i));
  TranscribeOptions options;
  options.prompt = "en";
  options.vocabulary = terms;
  const auto prompt = whisper::initial_prompt(options, 0, count);
  ASSERT_TRUE(prompt);
  // Repeats the budget sum independently: the sentence plus 1, then each term with its leading
  // separator, stopping at the first that would pass 200.
  std::size_t total = *count(*whisper_priming::priming_prompt("en")) + 1;
  std::size_t kept = 0;
  for (const auto& t : terms) {
    total += *count(", " + t);
    if (total > 200) break;
    ++kept;
  }
  // These two bounds show that the budget really cut the list, and they keep the indexes kept - 1
  // and kept valid below.
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, terms.size());
  EXPECT_TRUE(prompt->ends_with(terms[kept - 1] + ".")) << *prompt;
  EXPECT_EQ(prompt->find(terms[kept] + ","), std::string::npos);
}

}  // namespace
}  // namespace vorbellix::stt::local
