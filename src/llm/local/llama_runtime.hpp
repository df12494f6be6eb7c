#pragma once
// The one door to llama.cpp. The local model thread holds a shared `Model`, one or more `Context`s and a
// `Sampler`, and reads prompts and generates through them; nothing else in the project includes llama.h.
// None of these objects is thread-safe: the local model thread is their only user.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::llm::local::llama_runtime {

using Token = std::int32_t;

struct ChatMessage {
  std::string role;
  std::string content;
};

struct LoadOptions {
  bool vocab_only = false;  // tokenizer only, no weights
  int gpu_layers = std::numeric_limits<std::int32_t>::max();
};

class Model {
 public:
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Loads a GGUF file. Errors carry llama.cpp's refusal with the path.
  [[nodiscard]] static core::Result<std::shared_ptr<Model>> load(const std::filesystem::path& path, const LoadOptions& options = {});

  int n_ctx_train() const;
  int n_vocab() const;
  // The model's own chat template (the unnamed one), absent when the file carries none.
  std::optional<std::string> chat_template() const;

  [[nodiscard]] core::Result<std::vector<Token>> tokenize(std::string_view text, bool add_special, bool parse_special) const;
  // The token's bytes (not necessarily whole UTF-8), special tokens not rendered, no leading space removed.
  std::string token_to_piece(Token token) const;
  // Tokens back to text, the inverse of tokenize (special tokens kept as they are).
  [[nodiscard]] core::Result<std::string> detokenize(std::span<const Token> tokens) const;
  bool is_end_of_generation(Token token) const;

  struct Impl;

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Context;
  friend class Sampler;
};

// Renders messages with a chat template that llama.cpp knows (it matches the template text against its
// built-in list). Errors when the template is unknown.
[[nodiscard]] core::Result<std::string> apply_chat_template(const std::string& chat_template, std::span<const ChatMessage> messages,
                                                            bool add_assistant);

struct ContextOptions {
  std::uint32_t n_ctx = 4096;
  std::uint32_t n_batch = 512;  // also the capacity of the context's batch
  std::optional<int> threads;   // absent: llama.cpp's default
};

class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  [[nodiscard]] static core::Result<std::unique_ptr<Context>> create(std::shared_ptr<Model> model, const ContextOptions& options);

  std::uint32_t n_ctx() const;
  std::uint32_t batch_capacity() const;

  // Decodes `tokens` at positions first_pos, first_pos + 1, … of sequence 0. Scores are kept for the entries
  // from index `outputs_from` on (tokens.size() keeps none). At most batch_capacity() tokens per call.
  [[nodiscard]] core::Status decode(std::span<const Token> tokens, std::int32_t first_pos, std::size_t outputs_from);

  // The scores (one per vocabulary entry) of batch entry `index` of the last decode; empty when none.
  std::span<const float> logits(std::int32_t index) const;

  // Drops cached positions from `pos` on; false when llama.cpp refuses.
  bool remove_from(std::int32_t pos);
  void clear_memory();

  const std::shared_ptr<Model>& model() const;

  struct Impl;

 private:
  explicit Context(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Sampler;
};

struct SamplingChain {
  std::int32_t penalty_last_n = 64;
  float penalty_repeat = 1.1f;
  float penalty_freq = 0.0f;
  float penalty_present = 0.0f;
  float top_p = 0.9f;
  std::size_t min_keep = 1;
  float temperature = 0.8f;
  std::uint32_t seed = 0;
};

class Sampler {
 public:
  ~Sampler();
  Sampler(Sampler&&) noexcept;
  Sampler& operator=(Sampler&&) noexcept;

  static Sampler greedy();
  // Repetition penalty, top-p, temperature and a seeded random choice, in that order.
  static Sampler chain(const SamplingChain& chain, const Model& model);

  // Chooses from the scores of batch entry `index` of the context's last decode and records the choice.
  // Fails when that entry has no scores (llama.cpp would abort the process).
  [[nodiscard]] core::Result<Token> sample(Context& context, std::int32_t index);
  // Records a token chosen elsewhere (for the repetition penalty).
  void accept(Token token);

  struct Impl;

 private:
  explicit Sampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Once per process: starts llama.cpp's back end. Later calls return the first outcome.
[[nodiscard]] core::Status ensure_backend();

// Once per process: drops llama.cpp's and ggml's log output.
void silence_log();

}  // namespace vorbellix::llm::local::llama_runtime
