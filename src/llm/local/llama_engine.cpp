/*
 * Adapts the llama.cpp wrappers of llama_runtime to the TextBackend, TextModel, TextContext and
 * TextSampler interfaces that the rest of the local model code works with. Control starts in
 * llama_backend: the backend loads a model, the model opens contexts and builds samplers, and each
 * adapter forwards its calls to the runtime object it holds. The thread count given to the backend
 * travels through the model and takes effect only when a context is opened. A sampler reads the
 * scores of a context's last decode, so decode comes before sample.
 */
#include "llm/internal/local/llama_engine.hpp"

#include "core/try.hpp"
#include "llm/local/llama_runtime.hpp"
#include "text/utf8.hpp"

namespace vorbellix::llm::local {

namespace {

namespace rt = llama_runtime;

class LlamaContext final : public TextContext {
 public:
  explicit LlamaContext(std::unique_ptr<rt::Context> context) : context_(std::move(context)) {}
  std::uint32_t batch_capacity() const override { return context_->batch_capacity(); }
  core::Status decode(std::span<const Token> tokens, std::int32_t first_pos, std::size_t outputs_from) override {
    return context_->decode(tokens, first_pos, outputs_from);
  }
  std::span<const float> logits(std::int32_t index) const override { return context_->logits(index); }
  bool remove_from(std::int32_t pos) override { return context_->remove_from(pos); }
  void clear_memory() override { context_->clear_memory(); }
  // Not part of TextContext: LlamaSampler needs the concrete runtime context, because the
  // runtime's sampler draws straight from it.
  rt::Context& runtime() { return *context_; }

 private:
  std::unique_ptr<rt::Context> context_;
};

class LlamaSampler final : public TextSampler {
 public:
  explicit LlamaSampler(rt::Sampler sampler) : sampler_(std::move(sampler)) {}
  core::Result<Token> sample(TextContext& context, std::int32_t index) override {
    // Contexts of this backend are the only ones its models open.
    return sampler_.sample(static_cast<LlamaContext&>(context).runtime(), index);
  }
  void accept(Token token) override { sampler_.accept(token); }

 private:
  rt::Sampler sampler_;
};

class LlamaModel final : public TextModel {
 public:
  LlamaModel(std::shared_ptr<rt::Model> model, int threads) : model_(std::move(model)), threads_(threads) {}
  int n_ctx_train() const override { return model_->n_ctx_train(); }
  std::optional<std::string> chat_template() const override { return model_->chat_template(); }
  core::Result<std::string> apply_chat_template(const std::string& chat_template, std::span<const ChatTurn> turns,
                                                bool add_assistant) const override {
    std::vector<rt::ChatMessage> messages;
    for (const ChatTurn& t : turns) messages.push_back({t.role, t.content});
    return rt::apply_chat_template(chat_template, messages, add_assistant);
  }
  core::Result<std::vector<Token>> tokenize(std::string_view text, bool add_special, bool parse_special) const override {
    return model_->tokenize(text, add_special, parse_special);
  }
  std::string token_bytes(Token token) const override { return model_->token_to_piece(token); }
  bool is_end_of_generation(Token token) const override { return model_->is_end_of_generation(token); }
  // The runtime context receives the shared model and keeps it, so a context may outlive the
  // LlamaModel that opened it.
  core::Result<std::unique_ptr<TextContext>> open_context(std::uint32_t n_ctx, std::uint32_t n_batch) override {
    rt::ContextOptions options;
    options.n_ctx = n_ctx;
    options.n_batch = n_batch;
    // Zero or a negative count leaves the option as it is by default, and the runtime then picks
    // the number of threads.
    if (threads_ > 0) options.threads = threads_;
    auto context = VX_TRY(rt::Context::create(model_, options));
    return std::unique_ptr<TextContext>(std::make_unique<LlamaContext>(std::move(context)));
  }
  std::unique_ptr<TextSampler> sampling_chain(const ChainParams& p) const override {
    return std::make_unique<LlamaSampler>(rt::Sampler::chain(p, *model_));
  }

 private:
  std::shared_ptr<rt::Model> model_;
  int threads_ = 0;
};

class LlamaBackend final : public TextBackend {
 public:
  explicit LlamaBackend(int threads) : threads_(threads) {}
  core::Result<std::shared_ptr<TextModel>> load(const std::filesystem::path& path) override {
    // Started here, ahead of the path checks, so that a build without llama.cpp says so instead of
    // complaining about the file.
    if (auto started = rt::ensure_backend(); !started) return core::fail("llama.cpp would not start: " + started.error().text);
    rt::silence_log();
    const std::string shown = path.string();
    // Checked before loading because the path goes into the error text; only the lossy form of a
    // bad path is put there.
    if (!text::is_valid_utf8(shown)) return core::fail("could not load " + text::lossy_utf8(shown) + ": the path is not UTF-8");
    auto model = rt::Model::load(path);
    if (!model) {
      // The runtime's text names the path itself; the sentence here names it once.
      std::string why = model.error().text;
      const std::string prefix = "load " + shown + ": ";
      // With the path /m/a.gguf, "load /m/a.gguf: no such model file" is cut to "no such model
      // file", and the result reads "could not load /m/a.gguf: no such model file". A text without
      // the prefix, such as one from ensure_backend, stays whole.
      if (why.starts_with(prefix)) why.erase(0, prefix.size());
      return core::fail("could not load " + shown + ": " + why);
    }
    return std::shared_ptr<TextModel>(std::make_shared<LlamaModel>(std::move(*model), threads_));
  }

 private:
  int threads_;
};

}  // namespace

std::shared_ptr<TextBackend> llama_backend(int threads) { return std::make_shared<LlamaBackend>(threads); }

}  // namespace vorbellix::llm::local
