#pragma once
// The diarisation pass of the refinement: the other side's whole recording is cut into overlapping
// windows for the segmentation model, the window-local speakers are linked into tracks and voted on per
// frame, every speech segment gets a voice embedding, the segments are clustered into speakers, and the
// labelled segments become speaker turns.
//
// Thread contract: one pass runs on one blocking thread; every model call goes to the pass's own
// inference worker ("onnx"), one at a time, and the caller waits for each answer. The stop check is asked
// before each model call, never during one.
//
//   auto diarization = refine::check_refine_models(samples, [&] { return refine_should_stop(m, id); });
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "meeting/lines/voice_model.hpp"
#include "stt/local/inference_worker.hpp"
#include "stt/local/model_runner.hpp"

namespace vorbellix::meeting::refine {

inline constexpr std::uint64_t kDiarizeWorkerLimitSamples = 960'000;  // one minute of 16 kHz audio
inline constexpr std::size_t kSegmentationBatch = 16;
inline constexpr std::uint32_t kMinLinkFrames = 5;
inline constexpr std::size_t kMaxAnchors = 800;
inline constexpr float kMergeDistance = 0.7f;
inline constexpr int kRefineIterations = 10;
inline constexpr std::int64_t kBigClusterMs = 15'000;
inline constexpr std::size_t kMinEmbedClip = 8'000;
inline constexpr std::size_t kMaxEmbedClip = 480'000;

inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kModelsMissing = "the transcript models are not downloaded";
inline constexpr std::string_view kUnexpectedModel = "the segmentation model is not the one expected";
inline constexpr std::string_view kThreadEnded = "the inference thread ended";
inline constexpr std::string_view kNoFeatureFrames = "The frames array is empty. No features to compute.";

// Sample counts read from the segmentation model's metadata.
struct SegmentationGeometry {
  std::uint64_t window_size = 0;
  std::uint64_t step = 0;  // window_size / 10
  std::uint64_t receptive_field_shift = 0;
  std::uint64_t receptive_field_size = 0;
  std::uint64_t num_speakers = 0;
  std::uint64_t powerset_max_classes = 0;
};

// The opened refinement models and the pass's inference worker; lives exactly as long as one pass.
// Used by the pass's one thread only.
struct DiarizeModels {
  stt::local::InferenceWorkerSlot worker;
  std::uint64_t worker_limit_samples = kDiarizeWorkerLimitSamples;
  std::uint64_t worker_fed_samples = 0;
  std::vector<std::uint8_t> powerset_table;
  lines::SharedModelSession segmentation;
  std::shared_ptr<const std::string> segmentation_input;
  lines::SharedModelSession voice;
  std::shared_ptr<const std::string> voice_input;
  SegmentationGeometry geometry;
};

struct TurnRules {
  std::int64_t merge_gap_ms = 250;
  std::int64_t max_turn_ms = 20'000;
  std::int64_t min_turn_ms = 100;
};

// Whether the refinement must stop now.
using StopCheck = std::function<bool()>;

struct SpeechSegment {
  std::uint64_t track = 0;
  std::int64_t start_ms = 0;  // from the start of the audio
  std::int64_t end_ms = 0;
  bool operator==(const SpeechSegment&) const = default;
};

struct SpeakerTurn {
  std::uint64_t speaker = 0;  // numbered from 0 by first appearance
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool overlapped = false;
  bool operator==(const SpeakerTurn&) const = default;
};

struct Diarization {
  std::vector<SpeakerTurn> turns;  // by start, then end
  std::uint64_t segmentation_ms = 0;
  std::uint64_t embedding_ms = 0;
  std::uint64_t clustering_ms = 0;
};

// ---- model calls on the pass's worker -------------------------------------------------------------

// Runs one segmentation batch or one embedding on the worker, which is replaced once it has been given
// `worker_limit_samples`; `samples` is what the job carries. A worker that refuses the job (it has gone)
// is let go and the job runs on a thread of its own. Failures: the model's own text, kThreadEnded, "spawn
// an inference thread", or the text of a failure raised inside the job.
[[nodiscard]] core::Result<lines::SegmentationOutput> run_segmentation_batch(DiarizeModels& models,
                                                                    std::shared_ptr<const stt::local::FloatTensor> input,
                                                                    std::uint64_t samples);
[[nodiscard]] core::Result<std::vector<float>> run_embedding(DiarizeModels& models,
                                                            std::shared_ptr<const stt::local::FloatTensor> input,
                                                            std::uint64_t samples);

// ---- segmentation -------------------------------------------------------------------------------

// Window starts over `length` samples: one at 0 for audio up to a window, else every `step`, with one
// more (padded) window when the last full one does not end on the last sample.
std::vector<std::uint64_t> window_offsets(std::uint64_t length, std::uint64_t window, std::uint64_t step);

// The frame masks of `windows` windows from one model answer of dims [b, F, C]; an answer the pass cannot
// read (fewer than three dimensions, no classes, too few values) fails with a text.
[[nodiscard]] core::Result<std::vector<std::vector<std::uint8_t>>> decode_frames(const lines::SegmentationOutput& output,
                                                                                 std::size_t windows,
                                                                                 std::span<const std::uint8_t> powerset);

// The permutation p that maximises the sum over c of `co_activity[p[c] * n + c]` (row-major n × n), found by
// recursive swapping from the identity; ties keep the permutation visited first.
std::vector<std::size_t> best_speaker_permutation(std::span<const std::uint32_t> co_activity, std::size_t n);

// The tracks of every window's local speakers, linked to the previous window over their overlap.
std::vector<std::vector<std::optional<std::uint64_t>>> link_tracks(const std::vector<std::vector<std::uint8_t>>& masks,
                                                                  const SegmentationGeometry& geometry);

// Votes the tracks of all windows covering each frame and cuts every track's talking frames into
// segments, sorted by start, then track.
std::vector<SpeechSegment> vote_segments(const std::vector<std::vector<std::uint8_t>>& masks,
                                         const std::vector<std::vector<std::optional<std::uint64_t>>>& tracks,
                                         const SegmentationGeometry& geometry, std::uint64_t length);

// The whole stage: windows through the model in batches of 16, then tracks, votes and segments.
[[nodiscard]] core::Result<std::vector<SpeechSegment>> segment_speech(DiarizeModels& models, std::span<const float> samples,
                                                                      const StopCheck& stop);

// ---- embeddings and clustering ------------------------------------------------------------------

using LabelPair = std::pair<std::size_t, std::size_t>;  // (segment index, cluster number)
using Centroid = std::pair<std::size_t, std::vector<float>>;

// The sample range [start, end) embedded for a segment: widened to about half a second when shorter,
// its middle 30 s when longer.
std::pair<std::size_t, std::size_t> embedding_clip(const SpeechSegment& segment, std::size_t length);

// One L2-normalised embedding per segment, in segment order.
[[nodiscard]] core::Result<std::vector<std::vector<float>>> embed_segments(DiarizeModels& models,
                                                                          std::span<const SpeechSegment> segments,
                                                                          std::span<const float> samples,
                                                                          const StopCheck& stop);

std::vector<Centroid> cluster_centroids(std::span<const std::vector<float>> embeddings, std::span<const LabelPair> labels);
std::vector<std::size_t> select_clean_segments(std::span<const SpeechSegment> segments, const std::vector<bool>& clean,
                                               std::int64_t min_ms);
// The index in `centroids` of the centroid nearest the embedding (largest dot product; the later on a tie).
std::optional<std::size_t> nearest_centroid(std::span<const Centroid> centroids, std::span<const float> embedding);

// One cluster number per segment.
std::vector<std::size_t> cluster_speakers(std::span<const SpeechSegment> segments,
                                          std::span<const std::vector<float>> embeddings);

// ---- turns --------------------------------------------------------------------------------------

// Each item's new number: labels numbered 0, 1, ... in the order met when the items are walked by start
// time (ties by position).
std::vector<std::uint64_t> renumber_speakers(std::span<const std::int64_t> starts, std::span<const std::uint64_t> labels);

std::vector<SpeakerTurn> build_turns(std::span<const SpeechSegment> segments, std::span<const std::size_t> labels,
                                     std::span<const float> samples, const TurnRules& rules);

// ---- the pass -----------------------------------------------------------------------------------

[[nodiscard]] core::Result<Diarization> diarize(DiarizeModels& models, std::span<const float> samples,
                                                const TurnRules& rules, const StopCheck& stop);

// Builds the record from the two opened sessions: the segmentation model's geometry and sample rate are
// checked, then both first input names are taken.
[[nodiscard]] core::Result<DiarizeModels> diarize_models(std::unique_ptr<stt::local::ModelSession> segmentation,
                                                         const std::function<core::Result<std::unique_ptr<stt::local::ModelSession>>()>& open_voice);

// Opens a refinement model file.
using SessionOpener = std::function<core::Result<std::unique_ptr<stt::local::ModelSession>>(const std::filesystem::path&)>;

// The blocking job: both models must be in the models folder; they are opened, checked and run over the
// samples, and released again before the answer.
[[nodiscard]] core::Result<Diarization> check_refine_models(std::span<const float> samples, const StopCheck& stop,
                                                            const SessionOpener& open = lines::open_model_session);

}  // namespace vorbellix::meeting::refine
