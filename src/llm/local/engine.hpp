#pragma once
// What the local model thread needs of a text model runtime: a loader, the loaded model's
// tokenizer and chat template, contexts that read and score tokens, and a sampling chain. The
// llama.cpp adapter (llama_engine.hpp) is the real one; tests give deterministic ones. Only the
// local model thread touches these objects, so none of them needs to be thread-safe.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "llm/local/llama_runtime.hpp"

namespace vorbellix::llm::local {

using Token = std::int32_t;

struct ChatTurn {
  std::string role;
  std::string content;
};

class TextContext {
 public:
  virtual ~TextContext() = default;
  virtual std::uint32_t batch_capacity() const = 0;
  // Reads `tokens` at positions first_pos, first_pos + 1, … of sequence 0; scores are kept for the
  // entries from `outputs_from` on. At most batch_capacity() tokens.
  [[nodiscard]] virtual core::Status decode(std::span<const Token> tokens, std::int32_t first_pos, std::size_t outputs_from) = 0;
  // The scores of batch entry `index` of the last decode; empty when it kept none.
  virtual std::span<const float> logits(std::int32_t index) const = 0;
  // Drops the cached positions from `pos` on; false when the runtime refuses.
  virtual bool remove_from(std::int32_t pos) = 0;
  virtual void clear_memory() = 0;
};

using ChainParams = llama_runtime::SamplingChain;

class TextSampler {
 public:
  virtual ~TextSampler() = default;
  // Chooses from the scores of batch entry `index` of the context's last decode and records it.
  [[nodiscard]] virtual core::Result<Token> sample(TextContext& context, std::int32_t index) = 0;
  // Records a token chosen elsewhere.
  virtual void accept(Token token) = 0;
};

class TextModel {
 public:
  virtual ~TextModel() = default;
  virtual int n_ctx_train() const = 0;
  virtual std::optional<std::string> chat_template() const = 0;
  // The turns rendered with the template, the assistant's opening added when asked.
  [[nodiscard]] virtual core::Result<std::string> apply_chat_template(const std::string& chat_template, std::span<const ChatTurn> turns,
                                                                      bool add_assistant) const = 0;
  [[nodiscard]] virtual core::Result<std::vector<Token>> tokenize(std::string_view text, bool add_special, bool parse_special) const = 0;
  // The token's bytes (not necessarily whole UTF-8); empty when the runtime has none for it.
  virtual std::string token_bytes(Token token) const = 0;
  virtual bool is_end_of_generation(Token token) const = 0;
  [[nodiscard]] virtual core::Result<std::unique_ptr<TextContext>> open_context(std::uint32_t n_ctx, std::uint32_t n_batch) = 0;
  // Repetition penalty, top-p, temperature and a seeded random choice, in that order.
  virtual std::unique_ptr<TextSampler> sampling_chain(const ChainParams& params) const = 0;
};

class TextBackend {
 public:
  virtual ~TextBackend() = default;
  // Errors are the whole sentence after "provider error: " ("could not load …", "llama.cpp would
  // not start: …").
  [[nodiscard]] virtual core::Result<std::shared_ptr<TextModel>> load(const std::filesystem::path& path) = 0;
};

}  // namespace vorbellix::llm::local
