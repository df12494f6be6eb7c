/*
 * Puts llama.cpp's C interface behind owning C++ types that report failures as results. A model is
 * loaded first, a context is created on it, decode fills the context's memory and computes scores,
 * and logits or a sampler reads the scores of that last decode. A context shares ownership of its
 * model and uses a single sequence, number 0, for its whole memory. The second half serves builds
 * without the inference stack: the same functions exist there, but loading a model or creating a
 * context fails with a fixed message.
 */
#include "llm/local/llama_runtime.hpp"

#include "core/try.hpp"

#include <algorithm>
#include <mutex>

#ifdef VX_HAVE_LOCAL_INFERENCE
#include <ggml-cpu.h>
#include <llama.h>
#endif

namespace vorbellix::llm::local::llama_runtime {

#ifdef VX_HAVE_LOCAL_INFERENCE

namespace {

// llama.cpp expects a callback, so silence is a function that does nothing with the message.
void drop_log(ggml_log_level, const char*, void*) {}

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
struct ThreadpoolFree {
  void operator()(ggml_threadpool* p) const { ggml_threadpool_free(p); }
};

}  // namespace

struct Model::Impl {
  std::unique_ptr<llama_model, ModelFree> model;
  // Borrowed from the model above and valid only as long as it is; never freed on its own.
  const llama_vocab* vocab = nullptr;
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here rather than in the header because destroying the unique_ptr needs the complete
// Impl.
Model::~Model() = default;

core::Result<std::shared_ptr<Model>> Model::load(const std::filesystem::path& path, const LoadOptions& options) {
  const std::string text = path.string();
  // c_str() ends at the first zero byte, so without this check llama.cpp would be handed a shorter
  // path than the one given.
  if (text.find('\0') != std::string::npos) return core::fail("load " + text + ": the path holds a zero byte");
  std::error_code ec;
  // The error_code overload does not throw for a path that cannot be examined: it returns false,
  // so a missing file, a directory and an unreadable location all end in this message.
  if (!std::filesystem::is_regular_file(path, ec)) return core::fail("load " + text + ": no such model file");
  VX_TRY(ensure_backend());

  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = options.gpu_layers;
  params.vocab_only = options.vocab_only;
  llama_model* model = llama_model_load_from_file(text.c_str(), params);
  if (model == nullptr) return core::fail("load " + text + ": llama.cpp could not read the model");
  auto impl = std::make_unique<Impl>();
  impl->model.reset(model);
  impl->vocab = llama_model_get_vocab(model);
  return std::shared_ptr<Model>(new Model(std::move(impl)));
}

int Model::n_ctx_train() const { return llama_model_n_ctx_train(impl_->model.get()); }
int Model::n_vocab() const { return llama_vocab_n_tokens(impl_->vocab); }

std::optional<std::string> Model::chat_template() const {
  // A null name asks for the model's default template; a model file that carries none gives
  // nullopt.
  const char* tmpl = llama_model_chat_template(impl_->model.get(), nullptr);
  if (tmpl == nullptr) return std::nullopt;
  return std::string(tmpl);
}

core::Result<std::vector<Token>> Model::tokenize(std::string_view text, bool add_special, bool parse_special) const {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return core::fail("tokenize: the text is too long");
  }
  const auto len = static_cast<std::int32_t>(text.size());
  // Usually a text gives at most one token per byte, and the two extra entries leave room for a
  // start and an end token. A text of 10 bytes gets 12 entries, so the second call below is rarely
  // needed.
  std::vector<Token> tokens(text.size() + 2);
  std::int32_t n = llama_tokenize(impl_->vocab, text.data(), len, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                  add_special, parse_special);
  // Has to come before the negation below: the smallest int32 has no positive counterpart, so -n
  // would overflow.
  if (n == std::numeric_limits<std::int32_t>::min()) return core::fail("tokenize: too many tokens");
  if (n < 0) {
    // A negative answer is the room needed.
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(impl_->vocab, text.data(), len, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                       add_special, parse_special);
  }
  if (n < 0) return core::fail("tokenize: llama.cpp could not tokenise the text");
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// Tries 8 bytes first, which suits short pieces; a negative answer of -13 means 13 bytes are
// needed, and the second call gets exactly that. Control tokens come out empty because the last
// argument is false. A piece may end in the middle of a UTF-8 character, so callers must join
// pieces before treating them as text.
std::string Model::token_to_piece(Token token) const {
  std::string piece(8, '\0');
  std::int32_t n = llama_token_to_piece(impl_->vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0,
                                        false);
  if (n < 0) {
    piece.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(impl_->vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, false);
  }
  // If the second call fails as well, the negative count becomes 0 and the piece is empty, since
  // this method has no way to report an error.
  piece.resize(static_cast<std::size_t>(std::max<std::int32_t>(n, 0)));
  return piece;
}

// Guesses 4 bytes per token plus 16, so 10 tokens start with 56 bytes, and retries once with the
// exact size if llama.cpp answers with a negative count. Unlike token_to_piece, it writes special
// tokens out as text: the last argument is true.
core::Result<std::string> Model::detokenize(std::span<const Token> tokens) const {
  const auto count = static_cast<std::int32_t>(tokens.size());
  std::string text(tokens.size() * 4 + 16, '\0');
  std::int32_t n =
      llama_detokenize(impl_->vocab, tokens.data(), count, text.data(), static_cast<std::int32_t>(text.size()), false, true);
  if (n < 0) {
    text.resize(static_cast<std::size_t>(-n));
    n = llama_detokenize(impl_->vocab, tokens.data(), count, text.data(), static_cast<std::int32_t>(text.size()), false,
                         true);
  }
  if (n < 0) return core::fail("detokenize: llama.cpp could not render the tokens");
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Covers each token the vocabulary marks as ending a generation, which can be more than the one
// end-of-text token.
bool Model::is_end_of_generation(Token token) const { return llama_vocab_is_eog(impl_->vocab, token); }

core::Result<std::string> apply_chat_template(const std::string& chat_template, std::span<const ChatMessage> messages,
                                              bool add_assistant) {
  std::vector<llama_chat_message> chat;
  std::size_t chars = 0;
  for (const ChatMessage& m : messages) {
    // Only pointers are stored, so the messages must stay alive and unchanged until the last
    // template call below.
    chat.push_back({m.role.c_str(), m.content.c_str()});
    chars += m.role.size() + m.content.size();
  }
  // Twice the characters of roles and contents plus 256 for the template's own markers: 400
  // characters give 1056 bytes. Here a result that does not fit is reported as a positive length
  // above the buffer's size, not as a negative one as in tokenising, hence the different retry
  // test.
  std::string out(2 * chars + 256, '\0');
  std::int32_t n = llama_chat_apply_template(chat_template.c_str(), chat.data(), chat.size(), add_assistant, out.data(),
                                             static_cast<std::int32_t>(out.size()));
  if (n > static_cast<std::int32_t>(out.size())) {
    out.resize(static_cast<std::size_t>(n));
    n = llama_chat_apply_template(chat_template.c_str(), chat.data(), chat.size(), add_assistant, out.data(),
                                  static_cast<std::int32_t>(out.size()));
  }
  // llama.cpp recognises a set of known templates instead of running the template language, so a
  // valid but unfamiliar template also ends here.
  if (n < 0) return core::fail("chat template: llama.cpp does not know this template");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Context::Impl {
  // Declared first and therefore destroyed last: the llama context refers to the model's weights
  // until it is freed.
  std::shared_ptr<Model> model;
  // The context's worker threads, kept from one decode to the next; without them every decode
  // would start and join its own. Declared before the context, which uses them, so they go last.
  std::unique_ptr<ggml_threadpool, ThreadpoolFree> threads;
  std::unique_ptr<llama_context, ContextFree> ctx;
  llama_batch batch{};
  std::uint32_t capacity = 0;
  ~Impl() {
    // Capacity stays 0 until create has allocated the batch, so an Impl dropped on an earlier
    // failure does not free arrays that were never made.
    if (capacity > 0) llama_batch_free(batch);
  }
};

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

core::Result<std::unique_ptr<Context>> Context::create(std::shared_ptr<Model> model, const ContextOptions& options) {
  if (!model) return core::fail("context: no model");
  if (options.n_batch == 0) return core::fail("context: a batch must hold at least one token");
  llama_context_params params = llama_context_default_params();
  params.n_ctx = options.n_ctx;
  params.n_batch = options.n_batch;
  if (options.threads && *options.threads > 0) {
    params.n_threads = *options.threads;
    params.n_threads_batch = *options.threads;
  }
  auto impl = std::make_unique<Impl>();
  // One pool for reading prompts and for generating: both use the same number of threads.
  ggml_threadpool_params pool = ggml_threadpool_params_default(params.n_threads);
  impl->threads.reset(ggml_threadpool_new(&pool));
  if (!impl->threads) return core::fail("context: ggml could not start its worker threads");
  llama_context* ctx = llama_init_from_model(model->impl_->model.get(), params);
  if (ctx == nullptr) return core::fail("context: llama.cpp could not create a context");
  // Moved only now, because the call that makes the context still reads the model through this
  // pointer.
  impl->model = std::move(model);
  impl->ctx.reset(ctx);
  llama_attach_threadpool(ctx, impl->threads.get(), impl->threads.get());
  // The 0 asks for token ids instead of embeddings, and the 1 allows one sequence per token, which
  // is what decode fills in.
  impl->batch = llama_batch_init(static_cast<std::int32_t>(options.n_batch), 0, 1);
  impl->capacity = options.n_batch;
  return std::unique_ptr<Context>(new Context(std::move(impl)));
}

std::uint32_t Context::n_ctx() const { return llama_n_ctx(impl_->ctx.get()); }
std::uint32_t Context::batch_capacity() const { return impl_->capacity; }
const std::shared_ptr<Model>& Context::model() const { return impl_->model; }

// Feeds tokens at consecutive positions from first_pos, and keeps scores for the entries from
// outputs_from on. With 5 tokens, first_pos 100 and outputs_from 4, positions 100 to 104 are
// filled and only entry 4 gets scores; outputs_from 0 scores all five. An empty span succeeds
// without a decode, so the scores of the previous one remain.
core::Status Context::decode(std::span<const Token> tokens, std::int32_t first_pos, std::size_t outputs_from) {
  if (tokens.empty()) return {};
  // The batch arrays hold exactly capacity entries, and the loop below would write past them for a
  // longer span.
  if (tokens.size() > impl_->capacity) {
    return core::fail("decode: " + std::to_string(tokens.size()) + " tokens do not fit a batch of " +
                      std::to_string(impl_->capacity));
  }
  llama_batch& batch = impl_->batch;
  batch.n_tokens = static_cast<std::int32_t>(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = first_pos + static_cast<std::int32_t>(i);
    batch.n_seq_id[i] = 1;
    // Everything goes to sequence 0, the one remove_from trims.
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i >= outputs_from ? 1 : 0;
  }
  const std::int32_t rc = llama_decode(impl_->ctx.get(), batch);
  // Positive codes, such as no free place in the context's memory, count as failures just like
  // negative ones; nothing is retried here.
  if (rc != 0) return core::fail("decode: llama.cpp returned " + std::to_string(rc));
  return {};
}

// The index is the entry's place in the last batch, not its position in the text. An entry decoded
// without scores gives an empty span. The span points into the context's own buffer, one score per
// vocabulary token, so use or copy it before the next decode.
std::span<const float> Context::logits(std::int32_t index) const {
  const float* scores = llama_get_logits_ith(impl_->ctx.get(), index);
  if (scores == nullptr) return {};
  return {scores, static_cast<std::size_t>(impl_->model->n_vocab())};
}

// Drops position pos and everything after it, as -1 leaves the range open at the end. False means
// the memory could not be cut there, and the caller must not assume that the tail is gone.
bool Context::remove_from(std::int32_t pos) { return llama_memory_seq_rm(llama_get_memory(impl_->ctx.get()), 0, pos, -1); }

// The true also clears the stored data, not just the record of which positions are in use.
void Context::clear_memory() { llama_memory_clear(llama_get_memory(impl_->ctx.get()), true); }

struct Sampler::Impl {
  std::unique_ptr<llama_sampler, SamplerFree> chain;
};

Sampler::Sampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sampler::~Sampler() = default;
Sampler::Sampler(Sampler&&) noexcept = default;
Sampler& Sampler::operator=(Sampler&&) noexcept = default;

Sampler Sampler::greedy() {
  auto impl = std::make_unique<Impl>();
  impl->chain.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // The chain takes ownership of each sampler added to it, so freeing the chain frees them too.
  llama_sampler_chain_add(impl->chain.get(), llama_sampler_init_greedy());
  return Sampler(std::move(impl));
}

// The steps run in the order they are added: penalties change the scores, top-p then cuts the
// unlikely tokens while keeping at least min_keep, and temperature reshapes what is left. The
// seeded draw must come last, since it is the step that picks the token. Moving temperature ahead
// of top-p would change which tokens survive the cut.
Sampler Sampler::chain(const SamplingChain& c, const Model& model) {
  auto impl = std::make_unique<Impl>();
  impl->chain.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler* s = impl->chain.get();
  llama_sampler_chain_add(
      s, llama_sampler_init_penalties(model.n_vocab(), c.penalty_last_n, c.penalty_repeat, c.penalty_freq, c.penalty_present));
  llama_sampler_chain_add(s, llama_sampler_init_top_p(c.top_p, c.min_keep));
  llama_sampler_chain_add(s, llama_sampler_init_temp(c.temperature));
  llama_sampler_chain_add(s, llama_sampler_init_dist(c.seed));
  return Sampler(std::move(impl));
}

core::Result<Token> Sampler::sample(Context& context, std::int32_t index) {
  // llama_sampler_sample returns a bare token and cannot report an error, so an entry without
  // scores has to be caught before the call.
  if (context.logits(index).empty()) {
    return core::fail("sample: batch entry " + std::to_string(index) + " of the last decode has no scores");
  }
  return llama_sampler_sample(impl_->chain.get(), context.impl_->ctx.get(), index);
}

// Updates the chain's record of recent tokens, which the penalties step looks at.
void Sampler::accept(Token token) { llama_sampler_accept(impl_->chain.get(), token); }

// Starts llama.cpp once per process, even when several threads call at the same time; later calls
// return at once. In this build it cannot fail, but the result type lets the other build report
// that there is no backend.
core::Status ensure_backend() {
  static std::once_flag once;
  std::call_once(once, [] { llama_backend_init(); });
  return {};
}

// The log callback is global to the process, so this quiets every model and context, not just
// those of the caller.
void silence_log() {
  static std::once_flag once;
  std::call_once(once, [] { llama_log_set(drop_log, nullptr); });
}

#else  // built without the local inference stack

namespace {
const char* const kNotBuilt = "the local inference stack is not part of this build (run ./vx deps)";
}

// Empty but complete, so that the defaulted destructors below can destroy their unique_ptr.
struct Model::Impl {};
Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() = default;
// No model ever comes out of this build, so the other Model methods only give neutral answers to
// keep callers linking.
core::Result<std::shared_ptr<Model>> Model::load(const std::filesystem::path& path, const LoadOptions&) {
  return core::fail("load " + path.string() + ": " + kNotBuilt);
}
int Model::n_ctx_train() const { return 0; }
int Model::n_vocab() const { return 0; }
std::optional<std::string> Model::chat_template() const { return std::nullopt; }
core::Result<std::vector<Token>> Model::tokenize(std::string_view, bool, bool) const { return core::fail(kNotBuilt); }
std::string Model::token_to_piece(Token) const { return {}; }
core::Result<std::string> Model::detokenize(std::span<const Token>) const { return core::fail(kNotBuilt); }
// True, so that a loop waiting for the end of an answer would stop at its first token.
bool Model::is_end_of_generation(Token) const { return true; }
core::Result<std::string> apply_chat_template(const std::string&, std::span<const ChatMessage>, bool) {
  return core::fail(kNotBuilt);
}

struct Context::Impl {
  std::shared_ptr<Model> model;
};
Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;
core::Result<std::unique_ptr<Context>> Context::create(std::shared_ptr<Model>, const ContextOptions&) {
  return core::fail(kNotBuilt);
}
std::uint32_t Context::n_ctx() const { return 0; }
std::uint32_t Context::batch_capacity() const { return 0; }
const std::shared_ptr<Model>& Context::model() const { return impl_->model; }
core::Status Context::decode(std::span<const Token>, std::int32_t, std::size_t) { return core::fail(kNotBuilt); }
std::span<const float> Context::logits(std::int32_t) const { return {}; }
bool Context::remove_from(std::int32_t) { return false; }
void Context::clear_memory() {}

struct Sampler::Impl {};
Sampler::Sampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sampler::~Sampler() = default;
Sampler::Sampler(Sampler&&) noexcept = default;
Sampler& Sampler::operator=(Sampler&&) noexcept = default;
// Building a sampler succeeds even here, because the return type has no room for an error; the
// failure shows up in sample instead.
Sampler Sampler::greedy() { return Sampler(std::make_unique<Impl>()); }
Sampler Sampler::chain(const SamplingChain&, const Model&) { return Sampler(std::make_unique<Impl>()); }
core::Result<Token> Sampler::sample(Context&, std::int32_t) { return core::fail(kNotBuilt); }
void Sampler::accept(Token) {}
// Fails on each call, which lets LlamaBackend::load stop at its first step with the message above.
core::Status ensure_backend() { return core::fail(kNotBuilt); }
void silence_log() {}

#endif

}  // namespace vorbellix::llm::local::llama_runtime
