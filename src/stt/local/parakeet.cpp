/*
 * Turns audio clips into text with a Parakeet model, held either as a folder of ONNX graphs with a
 * vocabulary or as one .gguf file. transcribe checks the clip, loads the model if its slot is
 * empty, then runs it. The ONNX form pads the samples, sends them as a job to a long-lived worker
 * thread and waits on a future, while the GGUF form runs its session on the calling thread. One
 * lock guards the ONNX recognizer, and another guards the worker, the GGUF session and the
 * recycling counters. An ONNX transcription holds the runner lock while the worker takes the model
 * lock, so code holding the model lock must not wait for the runner lock.
 */
#include "stt/internal/local/parakeet.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "core/try.hpp"
#include "models/integrity.hpp"
#include "models/registry.hpp"
#include "stt/internal/local/onnx_session.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::stt::local {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::local::parakeet";
constexpr std::string_view kPoisoned = "parakeet model lock poisoned";
// Graph optimisation level 3 (layout optimisations) and the parallel execution mode.
constexpr int kGraphOptimization = 3;

// The order matters: the loader opens entries 0 to 2 as encoder, decoder and feature extractor and
// reads entry 3 as the vocabulary. The same list tells required_files what must be on disk.
constexpr std::array<std::string_view, 4> kOnnxFiles = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx",
                                                        "nemo128.onnx", "vocab.txt"};

// The extension match is exact, so "model.GGUF" does not count, and neither does a file named just
// ".gguf", which has no extension by the rules of std::filesystem. The engine handles a path that
// fails this test as an ONNX folder.
bool is_gguf(const std::filesystem::path& path) { return path.has_filename() && path.extension() == ".gguf"; }

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs the feature extractor, the encoder and then the decoder step by step. It relies on the
// vocabulary having a blank id, which the loader checks before it builds one of these.
class OnnxRecognizer final : public parakeet::Recognizer {
 public:
  OnnxRecognizer(std::unique_ptr<onnx_session::Session> encoder, std::unique_ptr<onnx_session::Session> decoder,
                 std::unique_ptr<onnx_session::Session> features, parakeet::Vocabulary vocab)
      : encoder_(std::move(encoder)), decoder_(std::move(decoder)), features_(std::move(features)),
        vocab_(std::move(vocab)) {}

  // Always gives one string on success. A clip in which each frame decodes to blank, or whose
  // frame count is 0, gives an empty string and not an error.
  core::Result<std::vector<std::string>> recognize(std::vector<float> input) override {
    const std::vector<onnx_session::Tensor> encoded = VX_TRY(encode(std::move(input)));
    const onnx_session::Tensor& frames = encoded[0];
    if (frames.shape.size() != 3 || frames.floats().empty() || encoded[1].int64s().empty()) {
      return core::fail("inference error: the encoder gave no frames");
    }
    const auto dims = static_cast<std::size_t>(frames.shape[1]);
    const auto total = static_cast<std::size_t>(frames.shape[2]);
    // The encoder's count is kept within the frames really present, because it bounds the reads in
    // decode_greedily: with 100 frames, a count of 120 becomes 100 and a count of -1 becomes 0.
    const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(encoded[1].int64s()[0], 0,
                                                                          static_cast<std::int64_t>(total)));
    const std::vector<std::int64_t> emitted = VX_TRY(decode_greedily(frames.floats(), dims, total, length));
    return std::vector<std::string>{parakeet::tokens_to_text(vocab_, emitted)};
  }

 private:
  // The recording through the feature extractor and the encoder: the encoder's outputs (the frames,
  // then their count).
  core::Result<std::vector<onnx_session::Tensor>> encode(std::vector<float> input) const {
    using onnx_session::NamedTensor;
    using onnx_session::Tensor;
    // Read before the samples are moved into the tensor on the lines below, since the size of a
    // moved-from vector can't be relied on.
    const auto n = static_cast<std::int64_t>(input.size());
    // Inputs are built in place: a braced list of tensors would copy every one of them (the whole
    // recording, the features, both decoder states on every step) before the runtime sees it.
    std::vector<NamedTensor> wave;
    wave.reserve(2);
    wave.push_back({"waveforms", Tensor::of_floats({1, n}, std::move(input))});
    wave.push_back({"waveforms_lens", Tensor::of_int64s({1}, {n})});
    static const std::vector<std::string> kFeatureOut = {"features", "features_lens"};
    auto features = features_->run(wave, kFeatureOut);
    if (!features) return inference_error(features.error().text);
    // The recording is no longer needed once the features exist, so it is let go before the
    // encoder runs and not held alongside the encoder's own data.
    wave.clear();

    std::vector<NamedTensor> enc_in;
    enc_in.reserve(2);
    enc_in.push_back({"audio_signal", std::move((*features)[0])});
    enc_in.push_back({"length", std::move((*features)[1])});
    static const std::vector<std::string> kEncoderOut = {"outputs", "encoded_lengths"};
    auto encoded = encoder_->run(enc_in, kEncoderOut);
    if (!encoded) return inference_error(encoded.error().text);
    return std::move(*encoded);
  }

  // Greedy transducer decoding over the first `length` of the `total` encoder frames (`dims` values
  // each, stored dimension-major): at each frame the best-scored token, until blank or the per-frame
  // token limit moves on to the next frame. The tokens emitted, in order.
  core::Result<std::vector<std::int64_t>> decode_greedily(std::span<const float> encoded_frames, std::size_t dims,
                                                          std::size_t total, std::size_t length) const {
    using onnx_session::NamedTensor;
    using onnx_session::Tensor;
    // Bounds the search for the best token below, so scores past the vocabulary are never picked
    // as tokens.
    const std::size_t vocab_size = vocab_.tokens.size();
    const auto blank = static_cast<std::int32_t>(*vocab_.blank);
    std::vector<std::int64_t> emitted;
    int on_frame = 0;
    // The decoder's inputs live in its runner from step to step: the frame and the last token are written
    // into them, and the states the decoder hands back after a token replace the ones it read.
    enum : std::size_t { kFrame, kTarget, kTargetLength, kState1, kState2 };
    // Positions in the list of output names given to the runner, as the enum above holds positions
    // in dec_in. Reordering either list without its enum would feed the wrong tensors back.
    enum : std::size_t { kScores, kNewState1, kNewState2 };
    std::vector<NamedTensor> dec_in;
    dec_in.reserve(5);
    dec_in.push_back({"encoder_outputs", Tensor::of_floats({1, static_cast<std::int64_t>(dims), 1}, std::vector<float>(dims))});
    // Blank stands in as the previous token until the first real one is emitted.
    dec_in.push_back({"targets", Tensor::of_int32s({1, 1}, {blank})});
    dec_in.push_back({"target_length", Tensor::of_int32s({1}, {1})});
    dec_in.push_back({"input_states_1", VX_TRY(zero_state("input_states_1"))});
    dec_in.push_back({"input_states_2", VX_TRY(zero_state("input_states_2"))});
    auto decoder = decoder_->runner(std::move(dec_in), {"outputs", "output_states_1", "output_states_2"});
    if (!decoder) return inference_error(decoder.error().text);
    // Both spans view the inputs the runner now owns, so they are taken after dec_in has been
    // moved into it. Writing through them changes what the next run reads.
    const std::span<float> frame = decoder->floats(kFrame);
    const std::span<std::int32_t> target = decoder->int32s(kTarget);
    // Starts at a value t can't reach, as t stays below length and length is at most total, so the
    // first pass always copies a frame in.
    std::size_t frame_of = total;  // the frame `frame` holds
    // Only a blank or the per-frame limit advances t. After any other token the same frame is
    // scored again, with that token and the new states as input, so one frame can give several
    // tokens.
    for (std::size_t t = 0; t < length;) {
      if (frame_of != t) {
        // Gathers one column of the dimension-major block. With dims 2 and total 3, frame 1 is
        // made of the values at indices 1 and 4.
        for (std::size_t d = 0; d < dims; ++d) frame[d] = encoded_frames[d * total + t];
        frame_of = t;
      }
      if (auto ran = decoder->run(); !ran) return inference_error(ran.error().text);
      const std::span<const float> logits = decoder->output_floats(kScores);
      const std::size_t considered = std::min(vocab_size, logits.size());
      if (considered == 0) return core::fail("inference error: the decoder gave no scores");
      std::size_t best = 0;
      for (std::size_t i = 1; i < considered; ++i) {
        // With >= the later index wins a tie: scores 0.2, 0.7, 0.7 choose index 2.
        if (logits[i] >= logits[best]) best = i;
      }
      // A blank leaves the target and the input states as they were. The states this run gave back
      // are not used, so the decoder's memory moves on only with emitted tokens.
      if (static_cast<std::int32_t>(best) == blank) {
        ++t;
        on_frame = 0;
        continue;
      }
      emitted.push_back(static_cast<std::int64_t>(best));
      target[0] = static_cast<std::int32_t>(best);
      if (auto fed = decoder->feed_back(kNewState1, kState1); !fed) return inference_error(fed.error().text);
      if (auto fed = decoder->feed_back(kNewState2, kState2); !fed) return inference_error(fed.error().text);
      // Without this limit, a decoder that never scores blank highest would stay on one frame for
      // ever. The states fed back just above are kept when the limit moves on to the next frame.
      if (++on_frame == parakeet::kMaxTokensPerFrame) {
        ++t;
        on_frame = 0;
      }
    }
    return emitted;
  }

  static std::unexpected<core::Error> inference_error(const std::string& detail) {
    return core::fail("inference error: " + detail);
  }

  // A zero-filled [d0, 1, d2] state from the first and third dimensions the decoder declares.
  core::Result<onnx_session::Tensor> zero_state(std::string_view input) const {
    // The middle dimension is set to 1 whatever the model declares, so only the first and third
    // must be positive. A declared [2, -1, 640] gives a [2, 1, 640] tensor of 1280 zeros.
    auto shape = decoder_->declared_input_shape(input);
    if (!shape) return core::fail("config error: " + shape.error().text);
    if (shape->size() < 3 || (*shape)[0] <= 0 || (*shape)[2] <= 0) {
      return core::fail(fmt::format("config error: {} does not declare a fixed [layers, batch, size] shape", input));
    }
    const std::int64_t d0 = (*shape)[0];
    const std::int64_t d2 = (*shape)[2];
    return onnx_session::Tensor::of_floats({d0, 1, d2}, std::vector<float>(static_cast<std::size_t>(d0 * d2), 0.0f));
  }

  std::unique_ptr<onnx_session::Session> encoder_;
  std::unique_ptr<onnx_session::Session> decoder_;
  std::unique_ptr<onnx_session::Session> features_;
  parakeet::Vocabulary vocab_;
};

// The job's body on the inference thread (or a one-off thread). A fault is caught and sent back, so
// a job never ends its thread.
void run_job(InferenceJob& job) {
  try {
    // The inner function ends, and its lock on the model is let go, before the answer is set. A
    // caller woken by the answer therefore does not find the model still locked by this job.
    InferenceAnswer answer = [&]() -> InferenceAnswer {
      auto g = job.model->lock();
      if (!g) return SttError::provider(std::string(kPoisoned));
      // load_model has let go of its lock by the time the job runs, so an unload in between can
      // have emptied the slot.
      if (!**g) return SttError::model_missing(job.label);
      auto results = (**g)->recognize(std::move(job.input));
      if (!results) return SttError::provider(fmt::format("parakeet failed: {}", results.error().text));
      if (results->empty()) {
        return SttError::provider("parakeet failed: inference error: No transcription result returned");
      }
      return std::move(results->front());
    }();
    job.answer.set_value(std::move(answer));
  } catch (...) {
    job.answer.set_value(std::current_exception());
  }
}

void stop_worker(ParakeetRunner& runner) { drop_inference_worker(runner.worker); }

}  // namespace

// ---- vocabulary, providers, text ------------------------------------------------------------------

namespace parakeet {

// Reads lines of the form "token id" into a table indexed by id, noting the id of "<blk>". The
// line "▁the 42" stores " the" at index 42. Lines without a space or a usable id are skipped, ids
// that no line names hold empty strings, and for a repeated id the last line wins.
Vocabulary parse_vocabulary(std::string_view text) {
  Vocabulary vocab;
  std::vector<std::pair<std::size_t, std::string>> entries;
  std::size_t largest = 0;
  bool any = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Trailing white space (a "\r" of "\r\n" included) goes.
    const std::string_view trimmed = text::trim(line);
    // Cuts at the end of the trimmed text but keeps the start of the line, so leading white space
    // still counts when the first space is looked for.
    line = line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view token = line.substr(0, space);
    std::string_view id_text = line.substr(space + 1);
    id_text = id_text.substr(0, id_text.find(' '));
    // std::from_chars accepts no plus sign, so one is taken off first.
    if (id_text.starts_with('+')) id_text.remove_prefix(1);
    std::size_t id = 0;
    const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // The whole field must be a number that fits: "12x", "-3" and a value too large for
    // std::size_t are all refused.
    if (id_text.empty() || ec != std::errc() || end != id_text.data() + id_text.size()) continue;
    // The table is sized by the largest id, so one line of a huge id would ask for gigabytes (or,
    // at 2^64 - 1, wrap the size to nothing).
    if (id >= kMaxVocabularyIds) continue;
    if (token == "<blk>") vocab.blank = id;
    std::string stored;
    for (std::size_t i = 0; i < token.size();) {
      if (token.substr(i).starts_with("\u2581")) {
        stored += ' ';
        // The mark U+2581 takes three bytes in UTF-8. Other bytes are copied one at a time, which
        // leaves multi-byte characters whole.
        i += 3;
      } else {
        stored += token[i++];
      }
    }
    largest = std::max(largest, id);
    any = true;
    entries.emplace_back(id, std::move(stored));
  }
  // With no entries the table must stay empty. Largest would still be 0, and resizing to largest +
  // 1 would make up a token for id 0.
  if (any) vocab.tokens.resize(largest + 1);
  for (auto& [id, token] : entries) vocab.tokens[id] = std::move(token);
  return vocab;
}

// The match is exact, so an unset value or any other spelling gives the CPU alone. The CPU also
// follows CoreML in the list.
std::vector<std::string> execution_providers(std::optional<std::string_view> accelerator) {
  if (accelerator == "auto" || accelerator == "coreml") return {"CoreML", "CPU"};
  return {"CPU"};
}

// Joins the tokens, then tidies the spaces: " hello , world" becomes "hello, world". The first
// space is leading, the second stands before a comma and goes, and the third stands before a word
// character and is kept.
std::string tokens_to_text(const Vocabulary& vocabulary, std::span<const std::int64_t> ids) {
  std::string joined;
  for (const std::int64_t id : ids) {
    if (id >= 0 && static_cast<std::size_t>(id) < vocabulary.tokens.size()) joined += vocabulary.tokens[id];
  }
  // A leading white-space character, and every one not directly before a word character, goes.
  static const std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re = [] {
    // The first two alternatives match white space to drop and leave group 1 unset. The third
    // captures the white space to keep, and the replacement "$1" puts it back.
    static constexpr std::string_view kPattern = R"(\A\s|\s\B|(\s)\b)";
    int code = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(), PCRE2_UTF | PCRE2_UCP, &code,
                      &offset, nullptr),
        &pcre2_code_free);
  }();
  // The pattern is compiled in UTF mode, where PCRE2 reports an error for invalid UTF-8, so such
  // text is returned with its spaces untouched.
  if (!re || !text::is_valid_utf8(joined)) return joined;
  // No replacement is longer than its match, so the result fits in the input's size plus one for
  // the zero PCRE2 writes at the end.
  std::string out(joined.size() + 1, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    const int rc = pcre2_substitute(
        re.get(), reinterpret_cast<PCRE2_SPTR>(joined.data()), joined.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>("$1"), 2, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      // On success PCRE2 sets size to the length without the closing zero, so this also drops the
      // spare byte.
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return joined;
    out.assign(size + 1, '\0');
  }
  return joined;
}

core::Result<std::shared_ptr<Recognizer>> load_onnx_recognizer(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& providers) {
  return load_onnx_recognizer_on_threads(folder, providers, 0);
}

core::Result<std::shared_ptr<Recognizer>> load_onnx_recognizer_on_threads(const std::filesystem::path& folder,
                                                                          const std::vector<std::string>& providers,
                                                                          int intra_op_threads) {
  try {
    onnx_session::SessionOptions options;
    options.intra_op_threads = intra_op_threads;
    // No pool of inter-op threads: each of these graphs is a chain, and the decoder-joint runs once a
    // frame, so handing its nodes to a pool and spinning until they come back costs far more than the
    // nodes themselves whenever the pool's threads wait for a core.
    options.inter_op_threads = 1;
    options.graph_optimization_level = kGraphOptimization;
    options.parallel_execution = true;
    options.execution_providers = providers;
    auto encoder = VX_TRY(onnx_session::Session::open(folder / kOnnxFiles[0], options));
    auto decoder = VX_TRY(onnx_session::Session::open(folder / kOnnxFiles[1], options));
    auto features = VX_TRY(onnx_session::Session::open(folder / kOnnxFiles[2], options));
    auto text = core::fs::read_file(folder / kOnnxFiles[3]);
    if (!text) return core::fail(fmt::format("could not read {}: {}", text.error().path.string(), text.error().message()));
    Vocabulary vocab = parse_vocabulary(*text);
    // OnnxRecognizer reads the blank id without a test of its own, so a vocabulary without one
    // must be refused here.
    if (!vocab.blank) return core::fail("Missing <blk> token in vocabulary");
    return std::shared_ptr<Recognizer>(std::make_shared<OnnxRecognizer>(std::move(encoder), std::move(decoder),
                                                                        std::move(features), std::move(vocab)));
  } catch (const std::exception& e) {
    // Turning exceptions into an error here keeps them from unwinding through the model lock that
    // load_model holds during the load, which would poison it.
    return core::fail(e.what());
  }
}

// The empty loader and the null backend are filled in by the constructor with the ONNX loader and
// the backend that reports GGUF as unsupported.
std::shared_ptr<ParakeetEngine> new_engine(std::filesystem::path model_path, std::shared_ptr<const core::Clock> clock,
                                           std::shared_ptr<models::integrity::Record> checked) {
  return std::make_shared<ParakeetEngine>(std::move(model_path), parakeet::RecognizerLoader{}, nullptr, std::move(clock),
                                          std::move(checked));
}

}  // namespace parakeet

// ---- job channel and inference thread ----------------------------------------------------------

std::vector<float> inference_input(std::vector<float> samples) {
  // With enough spare capacity the samples are shifted within their own buffer and nothing is
  // allocated.
  if (samples.capacity() - samples.size() >= parakeet::kLeadingZeros) {
    samples.insert(samples.begin(), parakeet::kLeadingZeros, 0.0f);
    return samples;
  }
  // Growing the clip's buffer would double it; one of the exact size takes a single copy.
  std::vector<float> input;
  input.reserve(parakeet::kLeadingZeros + samples.size());
  input.resize(parakeet::kLeadingZeros, 0.0f);
  input.insert(input.end(), samples.begin(), samples.end());
  return input;
}

// The job is captured by reference, so it must outlive the thread. The outcome is read from the
// job's own promise.
void run_job_on_scoped_thread(InferenceJob& job) {
  spawn_inference_thread([&job] { run_job(job); });
}

// Runs one job on the runner's worker, starting one if needed, and waits for its answer. The
// caller must hold the runner lock throughout, since the worker and the counters are changed here.
std::expected<std::string, SttError> run_on_inference_thread(ParakeetRunner& runner, InferenceJob job) {
  // Both conditions are needed: a spent budget alone, or memory pressure alone, keeps the worker.
  // This job's samples are added after the test, so they count towards the next decision.
  if (runner.samples_since_start >= runner.recycle_budget && runner.memory_pressure) {
    stop_worker(runner);
    runner.samples_since_start = 0;
    runner.memory_pressure = false;
  }
  // Only the clip's own samples count, not the zeros put in front. The min keeps the unsigned
  // subtraction from wrapping when the input is shorter than those zeros.
  runner.samples_since_start += job.input.size() - std::min(job.input.size(), parakeet::kLeadingZeros);
  // Must come before the job is moved into the task, because the promise leaves with it.
  std::future<InferenceAnswer> answer = job.answer.get_future();
  if (!runner.worker) runner.worker = start_inference_worker();
  InferenceTask task = [job = std::move(job)]() mutable { run_job(job); };
  // A refused task comes back whole and runs on a one-off thread, so the clip is not lost. The
  // runner is left without a worker, and the next job starts a new one.
  if (auto refused = run_on_inference_thread(*runner.worker, std::move(task))) {
    // The thread has left (or is leaving) its loop: it is joined, never let go.
    stop_worker(runner);
    spawn_inference_thread(std::move(*refused));
  }
  InferenceAnswer result;
  try {
    result = answer.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("the inference thread ended");
  }
  // Rethrowing on the calling thread carries the fault through the runner lock held by run_onnx
  // and on to transcribe, which turns it into an error value.
  if (auto* fault = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*fault);
  if (auto* error = std::get_if<SttError>(&result)) return std::unexpected(std::move(*error));
  return std::get<std::string>(std::move(result));
}

// ---- the engine ----------------------------------------------------------------------------------

ParakeetEngine::ParakeetEngine(std::filesystem::path model_path, parakeet::RecognizerLoader loader,
                               std::shared_ptr<gguf_runtime::Backend> backend, std::shared_ptr<const core::Clock> clock,
                               std::shared_ptr<models::integrity::Record> checked)
    : LocalEngine(std::move(clock), std::move(checked)), model_path_(std::move(model_path)), loader_(std::move(loader)),
      backend_(std::move(backend)) {
  // model_ stays null for a GGUF path, whose session lives in the runner slot instead.
  if (is_gguf(model_path_)) {
    label_ = engine_label(model_path_, "parakeet");
  } else {
    label_ = std::string(parakeet::kOnnxLabel);
    model_ = std::make_shared<OnnxModelSlot>("parakeet model");
  }
  if (!loader_) loader_ = parakeet::load_onnx_recognizer;
  if (!backend_) backend_ = gguf_runtime::unsupported("GGUF Parakeet models are not supported by this build");
}

ParakeetEngine::~ParakeetEngine() {
  // The worker has to be stopped even after a fault, so a poisoned lock is taken all the same.
  auto g = runner_.lock_ignoring_poison();
  stop_worker(*g);
}

std::string ParakeetEngine::id() const { return std::string(provider_id(Family::Parakeet)); }

// A GGUF file takes its name from the model registry when its file name is known there, and
// otherwise one built from the label.
std::string ParakeetEngine::name() const {
  if (is_onnx()) return "Parakeet TDT v3";
  const std::string file = model_path_.filename().string();
  if (!file.empty() && text::is_valid_utf8(file)) {
    if (const auto* row = models::registry::model_for_file(file)) return std::string(row->name);
  }
  return fmt::format("Parakeet ({})", label_);
}

EngineCapabilities ParakeetEngine::capabilities() const {
  EngineCapabilities caps;
  caps.max_audio_seconds = kLocalMaxAudioSeconds;
  caps.runs_locally = true;
  return caps;
}

// Lists the files the model needs and the first one not found. A file whose existence can't be
// determined counts as missing and raises no exception.
ParakeetEngine::RequiredFiles ParakeetEngine::required_files() const {
  RequiredFiles out;
  if (is_onnx()) {
    for (const std::string_view f : kOnnxFiles) out.files.push_back(model_path_ / f);
  } else {
    out.files.push_back(model_path_);
  }
  for (const auto& f : out.files) {
    std::error_code ec;
    if (!std::filesystem::exists(f, ec)) {
      out.missing = f;
      break;
    }
  }
  return out;
}

std::expected<void, SttError> ParakeetEngine::check() {
  if (required_files().missing) return std::unexpected(SttError::model_missing(label_));
  return {};
}

// Does nothing when the model is already loaded. The lock is held for the whole load, so a second
// caller waits and then finds the slot filled, and probe reports Busy meanwhile.
std::expected<void, SttError> ParakeetEngine::load_model() {
  if (!is_onnx()) {
    auto g = runner_.lock();
    if (!g) return std::unexpected(SttError::provider(std::string(kPoisoned)));
    if ((*g)->session) return {};
    auto session = VX_TRY(load_gguf_session(model_path_, label_, *backend_, *clock(), *checked()));
    (*g)->session = std::move(session);
    return {};
  }
  auto g = model_->lock();
  if (!g) return std::unexpected(SttError::provider(std::string(kPoisoned)));
  if (**g) return {};
  if (auto missing = required_files().missing) {
    core::log::warn(kTarget, "parakeet is missing {}", missing->string());
    return std::unexpected(SttError::model_missing(std::string(parakeet::kOnnxLabel)));
  }
  // Comes before the loader, so a folder that fails the integrity check is never opened as a
  // model.
  VX_TRY_AS(checked()->check_path_before_load(model_path_), SttError::provider);
  const auto providers = parakeet::execution_providers(env("VX_ORT_ACCELERATOR"));
  const auto start = clock()->steady();
  auto model = loader_(model_path_, providers);
  if (!model) return std::unexpected(SttError::provider(fmt::format("could not load Parakeet: {}", model.error().text)));
  models::registry::note_model_load();
  core::log::info(kTarget, "parakeet loaded in {} ms", elapsed_ms_since(start, clock()->steady()));
  **g = std::move(*model);
  return {};
}

std::expected<std::string, SttError> ParakeetEngine::run_onnx(AudioClip& clip) {
  auto g = runner_.lock();
  if (!g) return std::unexpected(SttError::provider(std::string(kPoisoned)));
  // The exchange reads and clears the note in one step, so it is passed on once. The runner's flag
  // then stays set until the worker is recycled or the engine is unloaded.
  if (pressure_noted_.exchange(false)) (*g)->memory_pressure = true;
  InferenceJob job;
  job.label = label_;
  job.input = inference_input(std::move(clip.samples));
  job.model = model_;
  return run_on_inference_thread(**g, std::move(job));
}

std::expected<std::string, SttError> ParakeetEngine::run_gguf(const AudioClip& clip) {
  auto g = runner_.lock();
  if (!g) return std::unexpected(SttError::provider(std::string(kPoisoned)));
  // load_model let go of the lock before this call, so an unload may have removed the session
  // since.
  if (!(*g)->session) return std::unexpected(SttError::model_missing(label_));
  auto shaped = VX_TRY(shape_run_result((*g)->session->session->run(clip.samples, gguf_runtime::RunParams{}), "parakeet"));
  return std::move(shaped.text);
}

std::expected<Transcript, SttError> ParakeetEngine::transcribe_or_fault(AudioClip clip,
                                                                        const TranscribeOptions& options) {
  // These checks and the translate test come before load_model, so a request that can't be served
  // never costs a model load.
  VX_TRY(check_local_rate(clip));
  VX_TRY(check_local_length(clip));
  if (options.translate) return std::unexpected(cannot_translate("Parakeet"));
  VX_TRY(load_model());
  // Taken after load_model, so elapsed_ms leaves out the time spent loading.
  const auto start = clock()->steady();
  auto text = VX_TRY(is_onnx() ? run_onnx(clip) : run_gguf(clip));
  Transcript t;
  t.text = std::string(text::trim(text));
  t.provider = std::string(provider_id(Family::Parakeet));
  t.model = label_;
  // Neither form passes the vocabulary to its model, so all the terms are handed back as unhinted.
  t.unhinted_terms = options.vocabulary;
  t.elapsed_ms = elapsed_ms_since(start, clock()->steady());
  return t;
}

std::expected<Transcript, SttError> ParakeetEngine::transcribe(AudioClip clip, const TranscribeOptions& options) {
  // A fault has poisoned the lock it passed through by the time it arrives here; the dispatcher then
  // replaces this value, so the fault does not disable Parakeet for the rest of the process.
  try {
    return transcribe_or_fault(std::move(clip), options);
  } catch (const std::exception& e) {
    return std::unexpected(SttError::provider(fmt::format("parakeet failed: {}", e.what())));
  } catch (...) {
    return std::unexpected(SttError::provider("parakeet failed: an unexpected fault"));
  }
}

// Never waits: a lock held by a load or a running transcription is reported as Busy. Poison is
// ignored, so a faulted engine still tells whether its slot is filled.
SlotState ParakeetEngine::probe() {
  if (!is_onnx()) {
    // The GGUF form keeps its session in the runner slot.
    auto g = runner_.try_lock_ignoring_poison();
    if (!g) return SlotState::Busy;
    return (*g)->session ? SlotState::Loaded : SlotState::Empty;
  }
  auto g = model_->try_lock_ignoring_poison();
  if (!g) return SlotState::Busy;
  return **g ? SlotState::Loaded : SlotState::Empty;
}

void ParakeetEngine::unload() {
  if (is_onnx()) {
    std::shared_ptr<parakeet::Recognizer> dropped;  // freed after the lock is let go
    // The guard ends with this statement, before the runner lock is asked for below. Holding both
    // would deadlock with a transcription that holds the runner lock while its job waits for the
    // model.
    if (auto g = model_->lock()) dropped = std::exchange(**g, nullptr);
  }
  auto g = runner_.lock();
  if (!g) return;
  stop_worker(**g);
  (*g)->session.reset();
  (*g)->recycle_budget = parakeet::kRecycleBudget;
  (*g)->samples_since_start = 0;
  (*g)->memory_pressure = false;
}

bool ParakeetEngine::poisoned() {
  if (model_ && model_->is_poisoned()) return true;
  return runner_.is_poisoned();
}

// The copy shares the loader, backend, clock and integrity record but has new locks and empty
// slots, so it starts unpoisoned and loads the model again on first use.
std::shared_ptr<LocalEngine> ParakeetEngine::fresh_copy() const {
  return std::make_shared<ParakeetEngine>(model_path_, loader_, backend_, clock(), checked());
}

std::uint64_t ParakeetEngine::samples_since_start() { return runner_.lock_ignoring_poison()->samples_since_start; }

// Empty until a job has started a worker and again after unload. The id changes when a worker is
// replaced.
std::optional<std::thread::id> ParakeetEngine::inference_thread() {
  auto g = runner_.lock_ignoring_poison();
  if (!g->worker) return std::nullopt;
  return g->worker->thread.get_id();
}

SlotState engine_is_busy(ParakeetEngine& engine) { return engine.probe(); }
void unload_engine(ParakeetEngine& engine) { engine.unload(); }

}  // namespace vorbellix::stt::local
