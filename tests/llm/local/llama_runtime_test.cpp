/*
 * Runs the local inference wrapper on llama.cpp itself, not on a fake. One test takes a small
 * generated model the whole way: chat to prompt, prompt to tokens, tokens decoded in batches into
 * a context, and the resulting scores into a sampler. The others check error texts for bad input
 * and compare tokenisation with recorded pairs. A sampler reads the scores left by the latest
 * decode, so each sampled token has to be decoded before the next is drawn.
 */
#include "llm/local/llama_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "fixtures/generated.hpp"
#include "fixtures/models.hpp"

namespace vorbellix::llm::local::llama_runtime {
namespace {

namespace fx = tests::fixtures;
namespace fs = std::filesystem;

class LlamaRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    // GTEST_SKIP returns from SetUp, so silence_log is not reached and the test body does not run
    // in such a build.
    GTEST_SKIP() << "built without the local inference stack";
#endif
    silence_log();
  }

  static std::shared_ptr<Model> tiny_model() { return fx::load_generated<Model>(fx::llama_model()); }
};

TEST_F(LlamaRuntime, RendersAChatAndDecodesTokens) {
  auto model = tiny_model();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->n_vocab(), 32000);
  EXPECT_EQ(model->n_ctx_train(), 2048);
  const auto tmpl = model->chat_template();
  ASSERT_TRUE(tmpl.has_value());

  const std::vector<ChatMessage> chat = {{"system", "Tidy the text."}, {"user", "um so hello there"}};
  auto prompt = apply_chat_template(*tmpl, chat, true);
  ASSERT_TRUE(prompt) << prompt.error().text;
  EXPECT_EQ(*prompt,
            "<|im_start|>system\nTidy the text.<|im_end|>\n<|im_start|>user\num so hello there<|im_end|>\n"
            "<|im_start|>assistant\n");

  auto tokens = model->tokenize(*prompt, true, true);
  ASSERT_TRUE(tokens) << tokens.error().text;
  ASSERT_GT(tokens->size(), 4u);

  ContextOptions options;
  options.n_ctx = 512;
  options.n_batch = 16;
  // One thread: ggml's spinning workers make a machine with fewer free cores than threads measure its load.
  options.threads = 1;
  auto context = Context::create(model, options);
  ASSERT_TRUE(context) << context.error().text;
  EXPECT_EQ((*context)->n_ctx(), 512u);

  // The prompt in batch-sized chunks, scores only for its last token.
  const std::span<const Token> all(*tokens);
  // With 40 tokens and a batch of 16, the chunks start at 0, 16 and 32 and hold 16, 16 and 8. The
  // third argument of decode is the first entry to score: a middle chunk passes 16, one past its
  // last entry, so nothing is scored, and the final chunk passes 7, its last entry.
  std::int32_t pos = 0;
  std::size_t last_chunk = 0;
  while (pos < static_cast<std::int32_t>(all.size())) {
    const auto take = std::min<std::size_t>(options.n_batch, all.size() - static_cast<std::size_t>(pos));
    const bool final_chunk = static_cast<std::size_t>(pos) + take == all.size();
    auto decoded = (*context)->decode(all.subspan(static_cast<std::size_t>(pos), take), pos, final_chunk ? take - 1 : take);
    ASSERT_TRUE(decoded) << decoded.error().text;
    last_chunk = take;
    pos += static_cast<std::int32_t>(take);
  }
  // Scores are addressed by place in the latest batch, not by position in the prompt, hence
  // last_chunk - 1.
  ASSERT_EQ((*context)->logits(static_cast<std::int32_t>(last_chunk - 1)).size(), 32000u);

  std::vector<Sampler> samplers;
  samplers.push_back(Sampler::greedy());
  samplers.push_back(Sampler::chain(SamplingChain{}, *model));
  std::int32_t index = static_cast<std::int32_t>(last_chunk - 1);
  for (Sampler& sampler : samplers) {
    // pos stays at the prompt's length while at moves over the generated tokens, so pos still
    // marks where the tail begins when it is removed.
    std::int32_t at = pos;
    for (int step = 0; step < 6; ++step) {
      auto sampled = sampler.sample(**context, index);
      ASSERT_TRUE(sampled) << sampled.error().text;
      const Token t = *sampled;
      ASSERT_GE(t, 0);
      ASSERT_LT(t, 32000);
      (void)model->token_to_piece(t);
      const Token next[] = {t};
      ASSERT_TRUE((*context)->decode(next, at, 0));
      ++at;
      // The decode just made held one token, so its scores are at entry 0 from here on.
      index = 0;
    }
    // Forget the generated tail and read the last prompt token again, so the next sampler starts from the
    // same scores.
    EXPECT_TRUE((*context)->remove_from(pos - 1));
    ASSERT_TRUE((*context)->decode(all.subspan(all.size() - 1), pos - 1, 0));
    index = 0;
  }
  // The latest decode held a single token, so entry 3 has nothing to sample from and must come
  // back as an error.
  auto unscored = samplers[0].sample(**context, 3);
  ASSERT_FALSE(unscored);
  EXPECT_EQ(unscored.error().text, "sample: batch entry 3 of the last decode has no scores");
  (*context)->clear_memory();
}

TEST_F(LlamaRuntime, RefusesBadInput) {
  auto model = tiny_model();
  ASSERT_TRUE(model);
  ContextOptions options;
  options.n_ctx = 256;
  options.n_batch = 4;
  auto context = Context::create(model, options);
  ASSERT_TRUE(context) << context.error().text;
  const std::vector<Token> five = {1, 2, 3, 4, 5};
  // Five tokens exceed the batch of 4 and are refused, not split; that is why the chat test cuts
  // its prompt into chunks itself.
  auto decoded = (*context)->decode(five, 0, 4);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "decode: 5 tokens do not fit a batch of 4");

  const fs::path missing = fx::generated_dir() / "no-such-model.gguf";
  auto none = Model::load(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "load " + missing.string() + ": no such model file");

  auto unknown = apply_chat_template("{{ nothing llama.cpp knows }}", std::vector<ChatMessage>{{"user", "hi"}}, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "chat template: llama.cpp does not know this template");
}

// Reads llama.cpp's tokenizer test pairs: inputs separated by "\n__ggml_vocab_test__\n", one line of token
// ids per input. Equal inputs keep the last pair.
std::map<std::string, std::vector<Token>> read_pairs(const fs::path& gguf) {
  // The suffix follows the full name, as in ggml-vocab-mpt.gguf.inp. If neither file can be opened
  // the map stays empty, which the caller treats as a failure.
  std::ifstream inp(gguf.string() + ".inp", std::ios::binary);
  std::ifstream out(gguf.string() + ".out", std::ios::binary);
  std::stringstream raw;
  raw << inp.rdbuf();
  const std::string text = raw.str();
  const std::string sep = "\n__ggml_vocab_test__\n";
  std::vector<std::string> inputs;
  // For "a", a separator and "b", the first find hits at 1 and pos becomes 22, past the 21-byte
  // separator; the next find fails and the rest, "b", is stored. Text ending in a separator adds
  // no empty input.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t next = text.find(sep, pos);
    if (next == std::string::npos) {
      inputs.push_back(text.substr(pos));
      break;
    }
    inputs.push_back(text.substr(pos, next - pos));
    pos = next + sep.size();
  }
  std::map<std::string, std::vector<Token>> pairs;
  std::string line;
  for (std::size_t i = 0; std::getline(out, line); ++i) {
    // An id line with no input to go with it means the two files do not match, so no pairs are
    // returned.
    if (i >= inputs.size()) return {};
    std::istringstream ids(line);
    std::vector<Token> tokens;
    // An empty line gives an empty token list, the expected result for an input that yields no
    // tokens.
    for (Token t = 0; ids >> t;) tokens.push_back(t);
    pairs[inputs[i]] = tokens;
  }
  return pairs;
}

class VocabularyPairs : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    GTEST_SKIP() << "built without the local inference stack";
#endif
    silence_log();
  }
};

TEST_P(VocabularyPairs, TokeniseAsLlamaCppRecorded) {
  const fs::path gguf = fx::deps_data() / "llama-models" / (std::string("ggml-vocab-") + GetParam() + ".gguf");
  LoadOptions options;
  options.vocab_only = true;
  auto model = Model::load(gguf, options);
  ASSERT_TRUE(model) << model.error().text;
  const auto pairs = read_pairs(gguf);
  ASSERT_FALSE(pairs.empty()) << "no test pairs beside " << gguf;
  for (const auto& [text, expected] : pairs) {
    auto tokens = (*model)->tokenize(text, false, false);
    ASSERT_TRUE(tokens) << tokens.error().text;
    EXPECT_EQ(*tokens, expected) << "text: \"" << text << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(LlamaCppVocabularies, VocabularyPairs,
                         ::testing::Values("bert-bge", "command-r", "deepseek-coder", "deepseek-llm", "falcon", "gemma-4",
                                           "gpt-2", "llama-bpe", "llama-spm", "mpt", "phi-3", "qwen2", "qwen35",
                                           "refact", "starcoder"),
                         [](const auto& info) {
                           // GoogleTest does not accept a dash in a parameterised test name, so
                           // bert-bge becomes bert_bge.
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vorbellix::llm::local::llama_runtime
