/*
 * Tests a local text answer from its small decisions up to whole runs. Context size, answer limit,
 * best token and draft proposal are checked first on tables of worked cases. Whole runs then go
 * through generate against a scripted fake, where prompt, answer and decodes are known exactly,
 * and last against a generated model with random weights, where runs are compared with each other.
 * ContextSlots carries the cached prompt from one run to the next, so a test that needs a fresh
 * start resets it or makes its own.
 */
#include "llm/local/generate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "llm/internal/local/llama_engine.hpp"
#include "llm/local/fake_text_backend.hpp"
#include "text/utf8.hpp"

#include "fixtures/generated.hpp"

namespace vorbellix::llm::local {
namespace {

namespace fx = tests::fixtures;
using testing::FakeTextBackend;
using testing::fake_token;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // Copies the old value before changing it, as setenv may invalidate what getenv returned. The
  // name is kept as a pointer and must outlive the guard; a literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string is set as an empty value, which differs from unset: VX_NO_LOOKUP counts even
    // when empty.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocalGeneration, ContextSizes) {
  struct Case {
    const char* name;
    std::uint32_t maximum, prompt, draft, ceiling;
    ContextPlan plan;
  };
  // The need is maximum + prompt + draft + 1, with 4096 as the least size, steps of 256 above it
  // and the ceiling on top: 3586 + 500 + 10 + 1 = 4097 gives 4352. The room is what prompt, draft
  // and one more leave, 4096 - 511 = 3585 in the first row. A prompt of 5000 in 4096 leaves 0,
  // where a plain unsigned subtraction would wrap.
  const std::vector<Case> cases = {
      {"fits the small context", 1024, 500, 10, 8192, {4096, 4096 - 511}},
      {"one over raises to the next 256", 4096 - 500 - 11 + 1, 500, 10, 8192, {4352, 4352 - 511}},
      {"clipped to the ceiling", 30000, 6000, 10, 8192, {8192, 8192 - 6011}},
      {"prompt longer than a 4096 model", 1024, 5000, 10, 4096, {4096, 0}},
      {"no draft", 100, 3995, 0, 4096, {4096, 100}},
  };
  for (const Case& c : cases) {
    const ContextPlan p = plan_context(c.maximum, c.prompt, c.draft, c.ceiling);
    EXPECT_EQ(p.size, c.plan.size) << c.name;
    EXPECT_EQ(p.room, c.plan.room) << c.name;
  }
}

TEST(LocalGeneration, AnswerLimits) {
  struct Case {
    const char* name;
    bool bounded;
    std::uint32_t user_tokens, max_tokens, maximum;
    bool limited;
  };
  // The flag tells which bound won: ten input tokens cap the answer at 61, which is under 1000 and
  // sets it, while a max_tokens of 50 is lower still and leaves it clear. An empty input still
  // gets 48.
  const std::vector<Case> cases = {
      {"bounded short input", true, 10, 1000, 61, true},
      {"bounded, max_tokens lower than the cap", true, 10, 50, 50, false},
      {"bounded, empty input", true, 0, 1000, 48, true},
      {"not bounded", false, 10, 1000, 1000, false},
  };
  for (const Case& c : cases) {
    const AnswerLimit a = answer_limit(c.bounded, c.user_tokens, c.max_tokens);
    EXPECT_EQ(a.maximum, c.maximum) << c.name;
    EXPECT_EQ(a.limited_by_input, c.limited) << c.name;
  }
}

TEST(LocalGeneration, TheBestTokenIsTheFirstHighestScore) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Vocabulary-sized scores with the highest placed where the vector passes and the tail meet.
  auto peaked = [](std::size_t size, std::vector<std::size_t> peaks) {
    std::vector<float> s(size);
    // The filler stays between -5.0 and 4.99, so a peak of 12.5 is the highest wherever it is
    // placed.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<float>((i * 7919) % 1000) / 100.0f - 5.0f;
    for (std::size_t p : peaks) s[p] = 12.5f;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<float> scores;
    Token best;
  };
  // 32003 leaves a tail of three entries for a pass width that divides 32000, such as 8 or 16. At
  // those widths 80, 16 and 96 share a lane, while 517, 66 and 903 fall in different ones; the
  // lowest index must win in both. With all scores negative, a search starting from a best of 0
  // would find nothing.
  const std::vector<Case> cases = {
      {"no scores", {}, 0},
      {"one score", {-3.0f}, 0},
      {"shorter than a vector pass", {1, 5, 2, 5, 0}, 1},
      {"in the first entry", peaked(32000, {0}), 0},
      {"in the last entry", peaked(32000, {31999}), 31999},
      {"in the tail after the vector passes", peaked(32003, {32001}), 32001},
      {"the last vector-pass entry", peaked(32003, {31999}), 31999},
      {"ties in different lanes keep the first", peaked(1000, {517, 66, 903}), 66},
      {"ties in one lane keep the first", peaked(1000, {80, 16, 96}), 16},
      {"a tie between the vector part and the tail", peaked(35, {33, 20}), 20},
      {"all negative", {-9, -2, -7, -2, -8, -3, -4, -5, -6, -9, -9, -9, -9, -9, -9, -9, -1.5f, -9}, 16},
      {"all minus infinity", std::vector<float>(40, -kInf), 0},
      {"infinity wins", {1, 2, kInf, 3, kInf}, 2},
      {"not-a-number is never chosen", {nan, 1, nan, 4, 2, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, 3}, 3},
      {"nothing is a number", std::vector<float>(20, nan), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(best_token(c.scores), c.best) << c.name;

  // Against std::max_element on many sizes and random scores with repeated values.
  std::mt19937 rng(7);
  // Quarter steps from -10 to 10 are exact as floats and give only 81 values, so ties are common.
  // Sizes 1, 4, 7 up to 199 reach every tail length for passes of 8 or 16, and max_element also
  // returns the first of equals.
  std::uniform_int_distribution<int> level(-40, 40);
  for (std::size_t size = 1; size < 200; size += 3) {
    std::vector<float> s(size);
    for (float& x : s) x = static_cast<float>(level(rng)) / 4.0f;
    const auto expected = static_cast<Token>(std::max_element(s.begin(), s.end()) - s.begin());
    EXPECT_EQ(best_token(s), expected) << size << " scores";
  }
}

TEST(LocalGeneration, DraftLimitFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::uint32_t limit;
  };
  // Digits with at most one leading plus are taken. The other forms, and a number too large, fall
  // back to 10 and not to 0, which would turn drafting off.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, 10}, {"empty", "", 10},        {"plain", "4", 4},
      {"plus sign", "+7", 7},      {"zero", "0", 0},         {"negative", "-1", 10},
      {"two signs", "++3", 10},    {"trailing text", "5x", 10}, {"too big", "99999999999", 10},
  };
  for (const Case& c : cases) EXPECT_EQ(draft_limit(c.value), c.limit) << c.name;
}

TEST(LocalGeneration, DraftsComeFromTheAnswerFirstThenTheUserText) {
  struct Case {
    const char* name;
    // The prompt is the first prompt tokens of history and the answer is the rest. The last three
    // tokens are the lookup key, then the last two.
    std::vector<Token> history;
    std::size_t prompt, user_end;
    std::uint32_t limit;
    std::vector<Token> draft;
  };
  // Prompt tokens are 100+, answer tokens 1..9.
  const std::vector<Case> cases = {
      {"three-token key in the prompt", {100, 1, 2, 3, 4, 5, 101, 102, 1, 2, 3}, 8, 7, 10, {4, 5, 101}},
      {"prompt source stops before the user end", {100, 1, 2, 3, 4, 5, 101, 102, 1, 2, 3}, 8, 5, 10, {4}},
      {"generated part wins over the prompt", {1, 2, 3, 7, 9, 1, 2, 3, 8, 1, 2, 3}, 4, 4, 10, {8, 1, 2, 3}},
      {"most recent generated run first", {100, 5, 6, 1, 5, 6, 2, 5, 6}, 1, 1, 10, {2, 5, 6}},
      {"limit cuts the draft", {100, 1, 2, 3, 4, 5, 6, 101, 1, 2, 3}, 8, 7, 2, {4, 5}},
      {"two-token key when three finds nothing", {100, 7, 1, 2, 9, 101, 5, 1, 2}, 6, 5, 10, {9}},
      {"nothing matches", {100, 101, 102, 1, 2, 3}, 3, 3, 10, {}},
      {"history too short", {100, 1}, 1, 1, 10, {}},
      {"limit zero", {100, 1, 2, 3, 4, 1, 2, 3}, 5, 5, 0, {}},
  };
  // In the first row the key 1, 2, 3 stands at index 1, so the draft runs from index 4 to user_end
  // 7: 4, 5, 101. In the third the key also opens the prompt, but the match at index 5, in the
  // answer, wins and gives 8, 1, 2, 3. In the sixth 5, 1, 2 has no earlier match, so 1, 2 is tried
  // and finds the 9.
  for (const Case& c : cases) EXPECT_EQ(propose_draft(c.history, c.prompt, c.user_end, c.limit), c.draft) << c.name;
}

class FakeGeneration : public ::testing::Test {
 protected:
  // The model takes a copy of the script here, so a test has to set backend.script first.
  std::shared_ptr<TextModel> load() { return *backend.load("/models/fake.gguf"); }

  // pieces holds the last run alone, while slots stays as the run left it, which lets a second
  // call find a warm cache.
  LlmResult<std::string> run(TextModel& model, const GenerateJob& job, RunStats* stats = nullptr) {
    pieces.clear();
    return generate(model, slots, job, [this](std::string p) { pieces.push_back(std::move(p)); }, stats);
  }
  static GenerateJob job(std::string user, std::uint32_t max_tokens = 200) {
    GenerateJob j;
    j.system = "Tidy.";
    j.user = std::move(user);
    j.timeout_ms = 60000;
    j.max_tokens = max_tokens;
    return j;
  }
  static std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
  }

  FakeTextBackend backend;
  ContextSlots slots;
  std::vector<std::string> pieces;
};

TEST_F(FakeGeneration, AnswersAndStreamsTheSameText) {
  backend.script.answer = "Hi there, friend.";
  auto model = load();
  RunStats stats;
  auto answer = run(*model, job("hello"), &stats);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Hi there, friend.");
  EXPECT_EQ(joined(pieces), "Hi there, friend.");
  // One token per byte plus the beginning token: 1 + 3 + 5 + 3 + 5 + 3 = 20. Nothing is cached
  // yet, so all 20 are fed.
  EXPECT_EQ(stats.prompt_tokens, 1 + std::string("<S>Tidy.<U>hello<A>").size());
  EXPECT_EQ(stats.fed, stats.prompt_tokens);
  EXPECT_EQ(stats.context_size, 4096u);
  EXPECT_TRUE(slots.small.has_value());
  EXPECT_FALSE(slots.large.has_value());
}

TEST_F(FakeGeneration, ASecondIdenticalRequestReadsOnlyTheLastPromptToken) {
  auto model = load();
  RunStats first, second;
  ASSERT_TRUE(run(*model, job("hello"), &first));
  ASSERT_TRUE(run(*model, job("hello"), &second));
  // The prompt is cached, but choosing the first answer token needs the scores after the prompt's
  // last token, so that one is decoded again.
  EXPECT_EQ(second.fed, 1u);
  EXPECT_EQ(second.prompt_tokens, first.prompt_tokens);
  // "help" gives a prompt of 19 tokens, of which the beginning token and 14 characters match the
  // cache; the remaining four, "p<A>", are fed.
  RunStats other;
  ASSERT_TRUE(run(*model, job("help"), &other));
  // "<S>Tidy.<U>hel" is shared with the previous prompt.
  EXPECT_EQ(other.fed, other.prompt_tokens - 1 - std::string("<S>Tidy.<U>hel").size());
  EXPECT_EQ(backend.record->contexts, (std::vector<std::uint32_t>{4096}));
}

TEST_F(FakeGeneration, ALongRequestRunsInItsOwnContextAndLeavesTheSmallOneAlone) {
  auto model = load();
  ASSERT_TRUE(run(*model, job("hello")));
  // Taken as a copy, so that a change made by the long run would show in the comparison below.
  const std::vector<Token> small_cache = slots.small->cached_tokens;
  RunStats stats;
  auto answer = run(*model, job(std::string(5000, 'x')), &stats);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(stats.context_size, 5376u);  // 200 + 5015 + 10 + 1 raised to a multiple of 256
  EXPECT_FALSE(slots.large.has_value());
  ASSERT_TRUE(slots.small.has_value());
  EXPECT_EQ(slots.small->cached_tokens, small_cache);
  EXPECT_EQ(backend.record->contexts, (std::vector<std::uint32_t>{4096, 5376}));
}

TEST_F(FakeGeneration, Failures) {
  struct Case {
    const char* name;
    testing::FakeTextScript script;
    GenerateJob job;
    LlmError error;
    std::string pieces;
    bool warm;  // a first request fills the kept context
  };
  testing::FakeTextScript short_model;
  short_model.n_ctx_train = 4096;
  testing::FakeTextScript no_template;
  no_template.chat_template = std::nullopt;
  testing::FakeTextScript unknown_template;
  unknown_template.chat_template = "{{ something }}";
  testing::FakeTextScript chatty;
  chatty.answer = std::string(100, 'a');
  testing::FakeTextScript broken_decode;
  broken_decode.fail_decode_after_prompt = true;
  GenerateJob bounded = job("0123456789");  // ten tokens: a cap of 61
  bounded.bounded = true;
  bounded.max_tokens = 1000;
  GenerateJob no_time = job("hello");
  no_time.timeout_ms = 0;
  // The frame around the user text is 15 tokens, one beginning token and 14 characters, so 4985
  // x's make exactly 5000. The bounded row allows 61 tokens but streams 60: the token that reaches
  // the limit is not streamed.
  const std::vector<Case> cases = {
      {"prompt too long for a 4096 model", short_model, job(std::string(5000 - 15, 'x')),
       LlmError::provider("the prompt is 5000 tokens, too long for this model's 4096"), "", true},
      {"no chat template", no_template, job("hello"),
       LlmError::provider("the model carries no chat template: the file holds none"), "", false},
      {"a template that will not render", unknown_template, job("hello"),
       LlmError::provider("the chat template would not render: chat template: unknown"), "", false},
      {"a bounded answer running past its input", chatty, bounded,
       LlmError::provider("the answer ran past the input's length"), std::string(60, 'a'), true},
      {"no time at all", chatty, no_time, LlmError::timeout(0), "", true},
      {"a decode failing after the prompt", broken_decode, job("hello"),
       LlmError::provider("generation failed: decode: the device is gone"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.script = c.script;
    auto model = load();
    slots = {};
    if (c.warm) {
      ASSERT_TRUE(run(*model, job("warm")));
      ASSERT_TRUE(slots.small.has_value());
    }
    // Opened after the warm run, so a warning found here comes from the failing request.
    core::log::Capture logs;
    auto answer = run(*model, c.job);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(joined(pieces), c.pieces);
    EXPECT_FALSE(slots.small.has_value()) << "a failed request drops the kept context";
    if (c.job.bounded) {
      EXPECT_TRUE(logs.contains(core::log::Level::Warn, "local model ran past 61 tokens on a 10-token input"));
    }
  }
}

TEST_F(FakeGeneration, ABoundedAnswerStoppedByTheContextsRoomIsNotAnInputOverrun) {
  // The context leaves less room than the input's cap: reaching it ends the answer plainly.
  backend.script.n_ctx_train = 4096;
  backend.script.answer = std::string(3000, 'a');
  auto model = load();
  // The prompt is 15 + 3990 = 4005 tokens, so the room is 4096 - 4005 - 11 = 80, far under both
  // max_tokens and the 3000 characters of the answer.
  GenerateJob j = job(std::string(2000, 'b') + std::string(1990, ' '));
  j.bounded = true;
  j.max_tokens = 100000;
  RunStats stats;
  auto answer = run(*model, j, &stats);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(stats.produced, 4096 - stats.prompt_tokens - 11);
}

TEST_F(FakeGeneration, LimitsAndEdges) {
  struct Case {
    const char* name;
    std::string answer;
    std::uint32_t max_tokens;
    float temperature;
    bool bounded;
    std::string expected;
    std::string pieces;
    int chain_samples;
  };
  // In the split row the first byte of a two-byte character is held back until the second arrives.
  // Sampling "ok" takes three picks, as the end token is picked too, while a bounded run takes
  // none from the chain.
  const std::vector<Case> cases = {
      {"first token ends the answer", "", 200, 0.0f, false, "", "", 0},
      {"token limit: the last token is answered, not streamed", "abcdef", 3, 0.0f, false, "abc", "ab", 0},
      {"a character split over two tokens arrives whole", "d\xC3\xA9j\xC3\xA0", 200, 0.0f, false, "d\xC3\xA9j\xC3\xA0",
       "d\xC3\xA9j\xC3\xA0", 0},
      {"sampling with a temperature runs the chain", "ok", 200, 0.7f, false, "ok", "ok", 3},
      {"a bounded request is greedy whatever its temperature", "ok", 200, 0.7f, true, "ok", "ok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.script.answer = c.answer;
    // The record belongs to the backend, so the count would otherwise add up over the rows.
    backend.record->chain_samples = 0;
    auto model = load();
    slots = {};
    GenerateJob j = job("hello", c.max_tokens);
    j.temperature = c.temperature;
    j.bounded = c.bounded;
    std::vector<std::string> each;
    auto answer = generate(*model, slots, j, [&](std::string p) { each.push_back(std::move(p)); });
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(joined(each), c.pieces);
    for (const auto& p : each) EXPECT_TRUE(text::is_valid_utf8(p)) << "a piece ends inside a character";
    EXPECT_EQ(backend.record->chain_samples, c.chain_samples);
  }
}

TEST_F(FakeGeneration, DraftingChangesTheDecodesNotTheAnswer) {
  // The answer repeats the user text, so lookups in the prompt and in the answer hit.
  const std::string text = "the cat sat on the mat, the cat sat on the mat";
  backend.script.answer = text;
  struct Case {
    const char* name;
    std::optional<std::string> no_lookup;
    std::optional<std::string> max_draft;
    bool drafts;
  };
  const std::vector<Case> cases = {
      {"drafting on", std::nullopt, std::nullopt, true},
      {"VX_NO_LOOKUP set, even empty", "", std::nullopt, false},
      {"VX_MAX_DRAFT 0", std::nullopt, "0", false},
  };
  std::optional<std::size_t> plain_decodes;
  std::optional<std::size_t> drafted_decodes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv lookup("VX_NO_LOOKUP", c.no_lookup);
    ScopedEnv draft("VX_MAX_DRAFT", c.max_draft);
    auto model = load();
    slots = {};
    core::log::Capture logs;
    RunStats stats;
    auto answer = run(*model, job(text), &stats);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, text);
    EXPECT_EQ(joined(pieces), text);
    if (c.drafts) {
      EXPECT_GT(stats.drafts_accepted, 0u);
      // One decode reads the prompt and each produced token would cost one more; an accepted draft
      // token saves its own. For the 46 characters of text, a run without drafts takes 47 decodes.
      EXPECT_EQ(stats.decodes + stats.drafts_accepted, 1 + stats.produced);
      drafted_decodes = stats.decodes;
    } else {
      EXPECT_EQ(stats.drafts_proposed, 0u);
      EXPECT_EQ(stats.drafts_accepted, 0u);
      plain_decodes = stats.decodes;
      const auto lines = logs.of("vorbellix_lib::llm::local");
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().message.ends_with("drafts 0 of 0 accepted)")) << lines.back().message;
    }
  }
  ASSERT_TRUE(plain_decodes && drafted_decodes);
  EXPECT_LT(*drafted_decodes, *plain_decodes);
}

TEST_F(FakeGeneration, ARejectedDraftTheCacheKeepsFailsTheRun) {
  // After the rejection the cache still holds the draft's "c" where the answer has "X". Carrying
  // on would score later tokens on text that was never answered, so the run has to fail.
  backend.script.refuse_remove = true;
  backend.script.answer = "abX";  // the prompt's "abc" proposes "c", the model says "X"
  auto model = load();
  auto answer = run(*model, job("zabcab"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), LlmError::provider("the KV cache would not drop a rejected draft"));
}

TEST_F(FakeGeneration, TokenCountsAndTheCeiling) {
  struct Case {
    const char* name;
    int train;
    std::uint32_t ceiling;
  };
  // The ceiling follows the trained size but stays between 4096 and 35840: 2048 is raised and
  // 131072 is cut.
  const std::vector<Case> cases = {{"small model", 2048, 4096}, {"mid", 8192, 8192}, {"huge", 131072, 35840}};
  for (const Case& c : cases) {
    backend.script.n_ctx_train = c.train;
    auto model = load();
    const std::vector<std::string> texts = {"abc", "", "hello world"};
    const TokenCounts counts = count_tokens(*model, texts);
    // Text is counted without the beginning token: "abc" is 3 and not 4, and an empty string is 0.
    EXPECT_EQ(counts.counts, (std::vector<std::uint64_t>{3, 0, 11})) << c.name;
    EXPECT_EQ(counts.ceiling, c.ceiling) << c.name;
  }
}

TEST(LocalPrompt, TurnMarkersStandInForATemplateThatWillNotRender) {
  testing::FakeTextBackend backend;
  // The fake renders only the template "fake", so this one fails and the turn markers inside it
  // select the fallback form. A failing template without them, as in the failures table, ends the
  // request instead.
  backend.script.chat_template = "{% weird %}<|turn>{{ role }}<turn|>";
  auto model = *backend.load("/m/x.gguf");
  auto prompt = render_prompt(*model, "Be brief.", "hi");
  ASSERT_TRUE(prompt) << prompt.error().text;
  EXPECT_EQ(*prompt, "<|turn>system\nBe brief.<turn|>\n<|turn>user\nhi<turn|>\n<|turn>model\n");
}

// The generated GGUF through llama.cpp: random weights, a real tokenizer and chat template.
class LlamaGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    // Skipping in SetUp also keeps the test body from running, so no body sees a null model.
    GTEST_SKIP() << "built without the local inference stack";
#endif
    auto path = fx::llama_model();
    ASSERT_TRUE(path) << path.error().text;
    auto loaded = llama_backend(1)->load(*path);
    ASSERT_TRUE(loaded) << loaded.error().text;
    model = *loaded;
  }
  GenerateJob job() const {
    GenerateJob j;
    j.system = "Tidy the text.";
    j.user = "so um the the meeting is is at three three";
    j.timeout_ms = 600000;
    j.max_tokens = 200;
    return j;
  }
  std::shared_ptr<TextModel> model;
};

TEST_F(LlamaGeneration, ASecondIdenticalRequestReusesThePromptCache) {
  ContextSlots slots;
  RunStats first, second;
  auto a = generate(*model, slots, job(), {}, &first);
  ASSERT_TRUE(a) << a.error().message();
  auto b = generate(*model, slots, job(), {}, &second);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(first.fed, first.prompt_tokens);
  EXPECT_EQ(second.fed, 1u);
  // Token ids are compared as well as text, because different tokens can spell the same bytes.
  EXPECT_EQ(second.tokens, first.tokens);
  EXPECT_EQ(*b, *a);
}

TEST_F(LlamaGeneration, DraftingChangesTheDecodesNotTheTokens) {
  RunStats plain, drafted;
  {
    ScopedEnv off("VX_NO_LOOKUP", "1");
    // Each run has slots of its own; sharing them would let the second reuse the first's prompt
    // and skew the comparison.
    ContextSlots slots;
    ASSERT_TRUE(generate(*model, slots, job(), {}, &plain));
  }
  {
    ScopedEnv on("VX_NO_LOOKUP", std::nullopt);
    ContextSlots slots;
    ASSERT_TRUE(generate(*model, slots, job(), {}, &drafted));
  }
  EXPECT_EQ(drafted.tokens, plain.tokens);
  EXPECT_EQ(plain.drafts_proposed, 0u);
  // Each accepted draft token saves one decode, so the two sides balance only if drafting added no
  // decodes of its own.
  EXPECT_EQ(drafted.decodes + drafted.drafts_accepted, plain.decodes);
  // The tiny model falls into loops that the lookup predicts.
  EXPECT_GT(drafted.drafts_accepted, 0u);
}

}  // namespace
}  // namespace vorbellix::llm::local
