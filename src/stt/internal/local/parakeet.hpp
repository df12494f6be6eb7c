#pragma once
// The Parakeet engine: a Parakeet TDT model either as a folder of ONNX graphs, run through ONNX
// Runtime on an inference thread of its own ("onnx"), or as one GGUF file, run on the calling thread.
//
// Locks, always taken in this order: the runner lock (held for a whole transcription), then the
// shared model slot's lock (held by a load, and by a job while the model runs). Unloading takes
// them one after the other, never both.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "models/integrity.hpp"
#include "stt/engine.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/gguf_runtime.hpp"
#include "stt/local/inference_worker.hpp"

namespace vorbellix::stt::local {

namespace parakeet {

inline constexpr std::string_view kOnnxLabel = "parakeet-tdt-0.6b-v3";
// 60 s of 16 kHz audio: an inference thread handed this many samples is replaced at the next
// transcription after the system reported memory pressure. Its first run on a new thread costs about
// twice a warm one (what ONNX Runtime keeps per calling thread is made again), so while memory is
// plentiful the thread stays.
inline constexpr std::uint64_t kRecycleBudget = 960'000;
inline constexpr std::size_t kLeadingZeros = 4'000;       // 0.25 s of silence before every clip
inline constexpr int kMaxTokensPerFrame = 10;

// Token texts by id ("▁" already turned into a space) and the blank's id.
struct Vocabulary {
  std::vector<std::string> tokens;
  std::optional<std::size_t> blank;
};
// Lines of "token id"; a line without a whole id below kMaxVocabularyIds is skipped.
inline constexpr std::size_t kMaxVocabularyIds = std::size_t{1} << 20;
Vocabulary parse_vocabulary(std::string_view text);

// The execution providers asked for by VX_ORT_ACCELERATOR (unset: none), in registration order.
std::vector<std::string> execution_providers(std::optional<std::string_view> accelerator);

// Joins the token texts of the emitted ids (ids outside the vocabulary give nothing), then drops a
// leading white-space character and every one that does not stand before a word character.
std::string tokens_to_text(const Vocabulary& vocabulary, std::span<const std::int64_t> ids);

// A loaded model: turns the input samples (leading zeros included) into results, the first of
// which carries the text. It takes the samples over, so the feature graph reads them where they are.
// Errors are the runner's texts ("inference error: {}", "config error: {}").
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  [[nodiscard]] virtual core::Result<std::vector<std::string>> recognize(std::vector<float> input) = 0;
};

// Opens the three ONNX sessions and reads the vocabulary of a model folder.
using RecognizerLoader = std::function<core::Result<std::shared_ptr<Recognizer>>(
    const std::filesystem::path& folder, const std::vector<std::string>& providers)>;
[[nodiscard]] core::Result<std::shared_ptr<Recognizer>> load_onnx_recognizer(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& providers);
// The same with `intra_op_threads` threads within a node (0, as above: the runtime's own count).
[[nodiscard]] core::Result<std::shared_ptr<Recognizer>> load_onnx_recognizer_on_threads(
    const std::filesystem::path& folder, const std::vector<std::string>& providers, int intra_op_threads);

}  // namespace parakeet

using OnnxModelSlot = core::Guarded<std::shared_ptr<parakeet::Recognizer>>;

// Exactly one of: the text, an error, a fault caught while the job ran.
using InferenceAnswer = std::variant<std::string, SttError, std::exception_ptr>;

struct InferenceJob {
  std::promise<InferenceAnswer> answer;
  std::string label;
  // The model's input: parakeet::kLeadingZeros zeros, then the clip's samples, put in front of the
  // clip's own buffer (inference_input); the job hands it on to the model as it stands.
  std::vector<float> input;
  std::shared_ptr<OnnxModelSlot> model;
};

// The input of a job for these clip samples: the zeros go in front of them in their own buffer when
// it has room, else both go into one buffer of the exact size.
std::vector<float> inference_input(std::vector<float> samples);

struct ParakeetRunner {
  InferenceWorkerSlot worker;  // ONNX form
  std::optional<GgufSession> session;     // GGUF form
  std::uint64_t recycle_budget = parakeet::kRecycleBudget;
  std::uint64_t samples_since_start = 0;
  bool memory_pressure = false;  // reported since the thread started
};

class ParakeetEngine final : public LocalEngine {
 public:
  explicit ParakeetEngine(std::filesystem::path model_path, parakeet::RecognizerLoader loader = {},
                          std::shared_ptr<gguf_runtime::Backend> backend = {},
                          std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                          std::shared_ptr<models::integrity::Record> checked = std::make_shared<models::integrity::Record>());
  ~ParakeetEngine() override;

  std::string id() const override;
  std::string name() const override;
  EngineCapabilities capabilities() const override;
  [[nodiscard]] std::expected<void, SttError> check() override;
  [[nodiscard]] std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) override;

  Family family() const override { return Family::Parakeet; }
  const std::filesystem::path& model_path() const override { return model_path_; }
  SlotState probe() override;
  void unload() override;
  bool poisoned() override;
  std::shared_ptr<LocalEngine> fresh_copy() const override;
  [[nodiscard]] std::expected<void, SttError> load() override { return load_model(); }
  void note_memory_pressure() override { pressure_noted_.store(true); }

  bool is_onnx() const { return model_ != nullptr; }
  const std::string& label() const { return label_; }
  // The model files in the order they are examined, and the first one missing.
  struct RequiredFiles {
    std::vector<std::filesystem::path> files;
    std::optional<std::filesystem::path> missing;
  };
  RequiredFiles required_files() const;
  [[nodiscard]] std::expected<void, SttError> load_model();

  // ONNX form only: the samples handed to the running inference thread, and its thread id.
  std::uint64_t samples_since_start();
  std::optional<std::thread::id> inference_thread();

 private:
  // Takes the clip's samples over as the model's input.
  [[nodiscard]] std::expected<std::string, SttError> run_onnx(AudioClip& clip);
  [[nodiscard]] std::expected<std::string, SttError> run_gguf(const AudioClip& clip);
  [[nodiscard]] std::expected<Transcript, SttError> transcribe_or_fault(AudioClip clip, const TranscribeOptions& options);

  std::filesystem::path model_path_;
  std::string label_;
  std::shared_ptr<OnnxModelSlot> model_;  // present exactly for the ONNX form
  core::Guarded<ParakeetRunner> runner_{"parakeet runner"};
  parakeet::RecognizerLoader loader_;
  std::shared_ptr<gguf_runtime::Backend> backend_;
  // Set without the runner lock, which a transcription holds; the next transcription moves it to
  // the runner.
  std::atomic<bool> pressure_noted_{false};
};

namespace parakeet {
std::shared_ptr<ParakeetEngine> new_engine(std::filesystem::path model_path,
                                           std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                                           std::shared_ptr<models::integrity::Record> checked =
                                               std::make_shared<models::integrity::Record>());
}  // namespace parakeet

// Probe and unload of a Parakeet engine (its form decides which lock counts).
SlotState engine_is_busy(ParakeetEngine& engine);
void unload_engine(ParakeetEngine& engine);

// Hands the job to the engine's inference thread (starting it, or replacing it once it has spent its
// budget and memory pressure was reported) and
// waits for the answer; the caller holds the runner lock. A fault of the job is raised again here.
[[nodiscard]] std::expected<std::string, SttError> run_on_inference_thread(ParakeetRunner& runner, InferenceJob job);
// Runs one job on a one-off thread and waits for it to end.
void run_job_on_scoped_thread(InferenceJob& job);

}  // namespace vorbellix::stt::local
