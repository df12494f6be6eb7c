/*
 * Wraps whisper.cpp's C interface in owning types and turns its null pointers, status codes and
 * exceptions into results. Loading checks the file's header, then reads the weights into a
 * context; each session allocates its own state over that shared context, and a run leaves its
 * segments in the state, from where they are copied out. The other branch of the conditional
 * defines the same interface without the library, where loading a model or opening a session fails
 * with a message.
 */
#include "stt/local/whisper_runtime.hpp"

#include <exception>
#include <mutex>

#include "stt/local/whisper_header.hpp"

#ifdef VX_HAVE_LOCAL_INFERENCE
#include <whisper.h>
#endif

namespace vorbellix::stt::local::whisper_runtime {

#ifdef VX_HAVE_LOCAL_INFERENCE

namespace {

// A null callback would bring back the library's own output to stderr, so silence needs a real
// function that does nothing.
void drop_log(ggml_log_level, const char*, void*) {}

// The C library allocated the context, so it has to go back through whisper_free and not through
// delete.
struct ContextFree {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

struct Model::Impl {
  std::unique_ptr<whisper_context, ContextFree> ctx;
};

// Members are destroyed in reverse order: the state is freed first, then this session's hold on
// the model is dropped. With the fields swapped, the context could be freed while the state still
// exists.
struct Session::Impl {
  std::shared_ptr<Model> model;
  std::unique_ptr<whisper_state, StateFree> state;
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr can delete an Impl only where that type
// is complete.
Model::~Model() = default;

core::Result<std::shared_ptr<Model>> Model::load(const std::filesystem::path& path) {
  const std::string text = path.string();
  // c_str() below hands over only the part before a zero byte, so whisper.cpp could open another
  // file than the one the path names.
  if (text.find('\0') != std::string::npos) {
    return core::fail("load " + text + ": the path holds a zero byte");
  }
  std::error_code ec;
  // With the error code overload, a failed query, such as one in a folder that may not be read,
  // counts as "not a file" and does not throw.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return core::fail("load " + text + ": no such model file");
  }
  // An abort inside the library is no exception and the handler below could not catch it, so this
  // check has to come before the load.
  if (auto header = check_model_header(path); !header) return core::fail("load " + text + ": " + header.error().text);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = nullptr;
  try {
    // The _no_state form reads the weights alone. The plain form would also allocate a decoder
    // state inside the context, which would lie idle because each session brings its own.
    ctx = whisper_init_from_file_with_params_no_state(text.c_str(), params);
  } catch (const std::exception& e) {
    return core::fail("load " + text + ": " + e.what());
  }
  if (ctx == nullptr) {
    return core::fail("load " + text + ": whisper.cpp could not read the model");
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(ctx);
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Model>(new Model(std::move(impl)));
}

ModelShape Model::shape() const {
  whisper_context* ctx = impl_->ctx.get();
  return ModelShape{
      .n_vocab = whisper_model_n_vocab(ctx),
      .n_audio_state = whisper_model_n_audio_state(ctx),
      .n_audio_layer = whisper_model_n_audio_layer(ctx),
      .n_text_layer = whisper_model_n_text_layer(ctx),
      .multilingual = whisper_is_multilingual(ctx) != 0,
  };
}

core::Result<std::vector<std::int32_t>> Model::tokenize(std::string_view text) const {
  // A string_view need not end in a zero byte, which the C call relies on.
  const std::string owned(text);
  // whisper_tokenize answers the negated token count when the buffer is too small.
  std::vector<whisper_token> tokens(owned.size() + 8);
  int n = whisper_tokenize(impl_->ctx.get(), owned.c_str(), tokens.data(), static_cast<int>(tokens.size()));
  // For "hello" the buffer has 5 + 8 = 13 slots. Were 20 needed, the first call would answer -20,
  // the vector would grow to 20 and the second call would fill it.
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = whisper_tokenize(impl_->ctx.get(), owned.c_str(), tokens.data(), static_cast<int>(tokens.size()));
  }
  if (n < 0) {
    return core::fail("tokenize: whisper.cpp could not tokenise the text");
  }
  // Cuts off the slots the tokeniser did not fill; otherwise they would be returned as tokens of
  // id 0.
  tokens.resize(static_cast<std::size_t>(n));
  return std::vector<std::int32_t>(tokens.begin(), tokens.end());
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

core::Result<std::unique_ptr<Session>> Session::open(std::shared_ptr<Model> model) {
  if (!model) {
    return core::fail("session init: no model");
  }
  whisper_state* state = nullptr;
  try {
    state = whisper_init_state(model->impl_->ctx.get());
  } catch (const std::exception& e) {
    return core::fail(std::string("session init: ") + e.what());
  }
  if (state == nullptr) {
    return core::fail("session init: whisper.cpp could not allocate the decoder state");
  }
  auto impl = std::make_unique<Impl>();
  // The session becomes a co-owner of the model, so the context lives at least as long as the
  // state. The move comes last because whisper_init_state above still needed the pointer.
  impl->model = std::move(model);
  impl->state.reset(state);
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

const std::shared_ptr<Model>& Session::model() const { return impl_->model; }

namespace {

// The decoder's parameters for one run. They point into `language` and `prompt`, which must outlive
// whisper_full.
whisper_full_params run_params(const RunOptions& options, const std::string& language, const std::string& prompt) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  params.translate = options.translate;
  params.language = language.c_str();
  // With this flag set, whisper.cpp would stop once it knew the language. The language "auto"
  // makes it detect and then go on to decode.
  params.detect_language = false;
  if (options.initial_prompt) {
    params.initial_prompt = prompt.c_str();
  }
  if (options.temperature) {
    params.temperature = *options.temperature;
  }
  if (options.temperature_increment) {
    params.temperature_inc = *options.temperature_increment;
  }
  // The library's flag has the opposite sense: condition_on_previous = true becomes no_context =
  // false.
  if (options.condition_on_previous) {
    params.no_context = !*options.condition_on_previous;
  }
  // Zero or a negative number is treated like an absent one and leaves the default thread count.
  if (options.threads && *options.threads > 0) {
    params.n_threads = *options.threads;
  }
  return params;
}

// The segments, the whole text and the detected language a finished run left in `state`.
Decode read_decode(whisper_state* state) {
  Decode decode;
  const int n = whisper_full_n_segments_from_state(state);
  decode.segments.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The characters belong to the state and the next run replaces them, so they are copied into
    // the segment.
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    Segment segment{
        .text = text != nullptr ? text : "",
        // whisper.cpp counts in hundredths of a second.
        .start_ms = whisper_full_get_segment_t0_from_state(state, i) * 10,
        .end_ms = whisper_full_get_segment_t1_from_state(state, i) * 10,
    };
    // Has to come before the move below, which takes the text out of `segment`. Nothing is put
    // between the pieces, as each carries its own leading space.
    decode.text += segment.text;
    decode.segments.push_back(std::move(segment));
  }
  const int lang = whisper_full_lang_id_from_state(state);
  // A negative id means that no language is known; `language` then stays empty.
  if (lang >= 0) {
    if (const char* code = whisper_lang_str(lang); code != nullptr) {
      decode.language = code;
    }
  }
  return decode;
}

}  // namespace

core::Result<Decode> Session::run(std::span<const float> samples, const RunOptions& options) {
  whisper_context* ctx = impl_->model->impl_->ctx.get();
  whisper_state* state = impl_->state.get();

  const std::string language = options.language.value_or("auto");
  std::string prompt;
  if (options.initial_prompt) {
    prompt = *options.initial_prompt;
  }
  const whisper_full_params params = run_params(options, language, prompt);
  // Only a code the caller gave is checked: "auto" is not in the library's language table and
  // would be refused here.
  if (options.language && whisper_lang_id(language.c_str()) < 0) {
    return core::fail("run: unknown language code \"" + language + "\"");
  }

  int status = 0;
  try {
    // The context supplies the weights, while working data and results go into this session's
    // state. Sessions on one model therefore do not overwrite each other's segments.
    status = whisper_full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::exception& e) {
    return core::fail(std::string("run: whisper.cpp failed: ") + e.what());
  }
  if (status != 0) {
    return core::fail("run: whisper.cpp stopped with status " + std::to_string(status));
  }
  return read_decode(state);
}

core::Result<std::vector<float>> Session::language_probabilities(std::span<const float> samples, int threads) {
  whisper_context* ctx = impl_->model->impl_->ctx.get();
  whisper_state* state = impl_->state.get();
  if (samples.empty()) return core::fail("langid: no samples");
  // Ids run from 0 up to and including the maximum, hence the extra slot: a maximum of 99 needs
  // 100. The index of a probability is the language's id.
  std::vector<float> probabilities(static_cast<std::size_t>(whisper_lang_max_id() + 1), 0.0f);
  try {
    // The detector below reads the spectrogram that this call leaves in the state, so the order is
    // fixed.
    if (whisper_pcm_to_mel_with_state(ctx, state, samples.data(), static_cast<int>(samples.size()), threads) != 0) {
      return core::fail("langid: whisper.cpp could not compute the spectrogram");
    }
    if (whisper_lang_auto_detect_with_state(ctx, state, 0, threads, probabilities.data()) < 0) {
      return core::fail("langid: whisper.cpp could not detect the language");
    }
  } catch (const std::exception& e) {
    return core::fail(std::string("langid: whisper.cpp failed: ") + e.what());
  }
  return probabilities;
}

std::vector<std::string> language_codes() {
  std::vector<std::string> out;
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    const char* code = whisper_lang_str(id);
    // A missing code still takes a slot, which keeps positions equal to ids and in line with the
    // probabilities.
    out.emplace_back(code != nullptr ? code : "");
  }
  return out;
}

std::vector<std::string> language_names() {
  std::vector<std::string> out;
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    const char* name = whisper_lang_str_full(id);
    out.emplace_back(name != nullptr ? name : "");
  }
  return out;
}

std::string library_version() { return whisper_version(); }
// Fixed at compile time, whereas library_version asks the library in use; with a shared library
// the two can differ.
std::string built_version() { return VX_WHISPER_VERSION; }

void silence_log() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until the callback is set; later calls do
  // nothing.
  std::call_once(once, [] { whisper_log_set(drop_log, nullptr); });
}

#else  // built without the local inference stack

namespace {
const char* const kNotBuilt = "the local inference stack is not part of this build (run ./vx deps)";
}

struct Model::Impl {};
// Keeps the model field so that model() compiles. As load and open only fail in this branch, no
// Model or Session ever exists here.
struct Session::Impl {
  std::shared_ptr<Model> model;
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() = default;
core::Result<std::shared_ptr<Model>> Model::load(const std::filesystem::path& path) {
  return core::fail("load " + path.string() + ": " + kNotBuilt);
}
ModelShape Model::shape() const { return {}; }
core::Result<std::vector<std::int32_t>> Model::tokenize(std::string_view) const { return core::fail(kNotBuilt); }

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;
core::Result<std::unique_ptr<Session>> Session::open(std::shared_ptr<Model>) {
  return core::fail(std::string("session init: ") + kNotBuilt);
}
const std::shared_ptr<Model>& Session::model() const { return impl_->model; }
core::Result<Decode> Session::run(std::span<const float>, const RunOptions&) { return core::fail(kNotBuilt); }
core::Result<std::vector<float>> Session::language_probabilities(std::span<const float>, int) {
  return core::fail(kNotBuilt);
}
std::vector<std::string> language_codes() { return {}; }
std::vector<std::string> language_names() { return {}; }

std::string library_version() { return {}; }
std::string built_version() { return {}; }
void silence_log() {}

#endif

}  // namespace vorbellix::stt::local::whisper_runtime
