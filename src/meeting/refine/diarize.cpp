/*
 * Runs one diarisation pass, from the model files to speaker turns. check_refine_models opens the
 * sessions and has diarize_models check them and pack them into one record, which diarize then
 * takes through segmentation, embedding, clustering and turn building. The first step that fails
 * ends the pass with its error. Worker and sessions belong to that record, and a scope guard
 * releases them on every way out.
 */
#include "meeting/refine/diarize.hpp"

#include <chrono>
#include <utility>

#include "core/clock.hpp"
#include "core/try.hpp"
#include "models/registry.hpp"

namespace vorbellix::meeting::refine {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the worker (after the job in hand) and frees the sessions whatever way the pass ended.
struct ReleaseModels {
  DiarizeModels& models;
  ~ReleaseModels() {
    // The worker goes first, so no job is still running on a session when the references below are
    // dropped.
    stt::local::close_inference_worker(models.worker, models.worker_fed_samples);
    models.segmentation.reset();
    models.voice.reset();
    models.powerset_table.clear();
  }
};

}  // namespace

core::Result<Diarization> diarize(DiarizeModels& models, std::span<const float> samples, const TurnRules& rules,
                                  const StopCheck& stop) {
  Diarization out;
  const auto began = Clock::now();
  auto segments = VX_TRY(segment_speech(models, samples, stop));
  const auto segmented = Clock::now();
  auto embeddings = VX_TRY(embed_segments(models, segments, samples, stop));
  const auto embedded = Clock::now();
  // From here on nothing asks the stop check or can fail: once the embeddings are done, the pass
  // runs to its end.
  const auto labels = cluster_speakers(segments, embeddings);
  out.turns = build_turns(segments, labels, samples, rules);
  const auto clustered = Clock::now();
  out.segmentation_ms = core::ms_since(began, segmented);
  out.embedding_ms = core::ms_since(segmented, embedded);
  // Building the turns is counted as clustering time, since the last stamp is taken after it.
  out.clustering_ms = core::ms_since(embedded, clustered);
  return out;
}

core::Result<DiarizeModels> diarize_models(std::unique_ptr<stt::local::ModelSession> segmentation,
                                           const std::function<core::Result<std::unique_ptr<stt::local::ModelSession>>()>& open_voice) {
  if (!segmentation) return core::fail("the segmentation model is not loaded");
  SegmentationGeometry g;
  const std::pair<std::string_view, std::uint64_t*> keys[] = {
      {"window_size", &g.window_size},
      {"receptive_field_shift", &g.receptive_field_shift},
      {"receptive_field_size", &g.receptive_field_size},
      {"num_speakers", &g.num_speakers},
      {"powerset_max_classes", &g.powerset_max_classes},
  };
  for (const auto& [key, into] : keys) {
    auto number = VX_TRY(lines::metadata_number(*segmentation, key));
    *into = number;
  }
  auto rate = VX_TRY(lines::model_sample_rate(*segmentation));
  // The sample rate is fixed because embedding_clip turns milliseconds into samples at 16 per ms.
  // This check comes before open_voice, so an unsuitable segmentation model costs no second load.
  if (g.num_speakers > 8 || rate != 16000) return core::fail(std::string(kUnexpectedModel));
  auto segmentation_input = VX_TRY(lines::model_input_name(segmentation->input_names()));

  auto voice = VX_TRY(open_voice());
  if (!voice) return core::fail("the voice model is not loaded");
  auto voice_input = VX_TRY(lines::model_input_name((voice)->input_names()));

  DiarizeModels models;
  models.powerset_table = lines::powerset_classes(static_cast<unsigned>(g.num_speakers),
                                           static_cast<unsigned>(std::min<std::uint64_t>(g.powerset_max_classes, 2)));
  // Consecutive windows share nine tenths of their samples: a window of 160000 gives a step of
  // 16000.
  g.step = g.window_size / 10;
  models.geometry = g;
  models.segmentation = std::make_shared<lines::LockedModelSession>(std::string("segmentation model"), std::move(segmentation));
  models.segmentation_input = std::make_shared<const std::string>(std::move(segmentation_input));
  models.voice = std::make_shared<lines::LockedModelSession>(std::string("voice model"), std::move(voice));
  models.voice_input = std::make_shared<const std::string>(std::move(voice_input));
  return models;
}

core::Result<Diarization> check_refine_models(std::span<const float> samples, const StopCheck& stop, const SessionOpener& open) {
  const auto pair = models::registry::refine_models();
  // The size is tested first because both entries are indexed right after it.
  if (pair.size() < 2 || !models::registry::is_downloaded(pair[0]) || !models::registry::is_downloaded(pair[1])) {
    return core::fail(std::string(kModelsMissing));
  }
  const auto segmentation_files = models::registry::model_dir(pair[0]);
  if (segmentation_files.empty()) return core::fail(std::string(kModelsMissing));
  const auto voice_path = models::registry::model_path(pair[1]);
  auto segmentation = VX_TRY(open(segmentation_files.front()));
  auto models = VX_TRY(diarize_models(std::move(segmentation), [&] { return open(voice_path); }));
  // Declared after models, so it is destroyed before them and still finds the record alive; by
  // then the result of diarize has been built.
  ReleaseModels release{models};
  return diarize(models, samples, TurnRules{}, stop);
}

}  // namespace vorbellix::meeting::refine
