#pragma once
// The meeting speaker models: the live voice-embedding model (loaded per meeting into a
// `VoiceModelHandle`, run on its own inference worker) and the two refinement models' sessions with the
// jobs that run them on an inference worker under each session's lock.
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "stt/local/inference_worker.hpp"
#include "stt/local/model_runner.hpp"

namespace vorbellix::meeting::lines {

// A model session shared by reference count, behind its own lock.
using LockedModelSession = core::Guarded<std::unique_ptr<stt::local::ModelSession>>;
using SharedModelSession = std::shared_ptr<LockedModelSession>;

inline constexpr std::uint64_t kVoiceWorkerLimitSamples = 960'000;  // one minute of 16 kHz audio
inline constexpr std::string_view kVoiceModelLock = "the voice model lock";

// The loaded live voice model. Dropping it closes its worker (after the job in hand) and frees the session.
struct VoiceModelHandle {
  stt::local::InferenceWorkerSlot worker;
  std::uint64_t worker_limit_samples = kVoiceWorkerLimitSamples;
  std::uint64_t worker_fed_samples = 0;
  SharedModelSession session;
  std::shared_ptr<const std::string> input_name;
};

// The live voice model, when `separate_voices` is on and its file is in the models folder; a file that
// does not load is logged once as a warning. Nothing is read while `separate_voices` is off.
std::optional<VoiceModelHandle> load_voice_model(bool separate_voices);
// A handle around an opened session; none when the session has no input.
std::optional<VoiceModelHandle> voice_model_handle(std::unique_ptr<stt::local::ModelSession> session);

using Embedding = std::vector<float>;

// The voice embedding of a clip of 16 kHz samples, computed on the handle's worker thread (started, or
// replaced once `worker_limit_samples` have been sent to it, here); absent when anything failed.
// Blocks until the answer comes.
std::optional<Embedding> embed_voice(VoiceModelHandle& handle, std::span<const float> samples);

// One embedding job's body: the first output of the session run on the tensor, or absent.
std::optional<Embedding> run_voice_job(const SharedModelSession& session, const std::string& input_name,
                                       const stt::local::FloatTensor& input);

inline constexpr std::string_view kSegmentationModelLock = "the segmentation model lock";

// A refinement model on the CPU with 4 intra-op threads. Failure: "{path}: {runtime text}".
[[nodiscard]] core::Result<std::unique_ptr<stt::local::ModelSession>> open_model_session(
    const std::filesystem::path& path);

// A custom metadata value read as an unsigned decimal number (an optional leading "+", then digits only,
// within 64 bits). Missing or rejected: "the segmentation model has no {key}".
[[nodiscard]] core::Result<std::uint64_t> metadata_number(const stt::local::ModelSession& session,
                                                          std::string_view key);
// The unsigned decimal value of a metadata text, or none.
std::optional<std::uint64_t> parse_metadata_number(std::string_view value);
// The model's "sample_rate" metadata; "the model has no sample_rate" when missing or rejected.
[[nodiscard]] core::Result<std::uint64_t> model_sample_rate(const stt::local::ModelSession& session);
// The first input's name; "the model has no input" without one.
[[nodiscard]] core::Result<std::string> model_input_name(std::span<const std::string> inputs);

// One byte per segmentation class, bit s for local speaker s: nobody, each single speaker, then (with
// `powerset_max_classes` at least 2) every pair in lexicographic order. At most 8 speakers fit a byte.
std::vector<std::uint8_t> powerset_classes(unsigned num_speakers, unsigned powerset_max_classes);

struct SegmentationOutput {
  std::vector<std::int64_t> dims;
  std::vector<float> values;
};

// A one-shot model job: its reply channel (room for one answer), the session, its input name and tensor.
template <class Answer>
struct ModelJob {
  std::promise<core::Result<Answer>> reply;
  SharedModelSession session;
  std::shared_ptr<const std::string> input_name;
  std::shared_ptr<const stt::local::FloatTensor> input;
};
using VoiceModelJob = ModelJob<std::vector<float>>;
using SegmentationJob = ModelJob<SegmentationOutput>;

// Run on an inference worker thread; each sends exactly one answer (dropped when nobody waits any more).
void run_voice_model(VoiceModelJob job);
void run_segmentation_model(SegmentationJob job);

}  // namespace vorbellix::meeting::lines
