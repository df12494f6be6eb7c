/*
 * Builds the fakes that refinement tests run in place of real models. fake_models puts a
 * FakeSegmentationSession and a scripted FakeVoiceSession, each behind a LockedModelSession, into
 * one DiarizeModels. A test spells out the wanted class per frame with frames_of, class_audio
 * turns that into samples, and the segmentation session reads the classes back from the windows it
 * is handed. The session and the test share the Log, through which the test steers a run
 * beforehand and sees afterwards what was run.
 */
#pragma once
// Stand-in refinement sessions: a segmentation model whose frames decode to the class written into the
// audio itself (sample value × 10 at the frame's first sample), so that every window covering a frame
// agrees on it, and a metadata-only session for the model checks.
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "meeting/lines/voice_fakes.hpp"
#include "meeting/refine/diarize.hpp"
#include "stt/local/model_runner.hpp"

namespace vorbellix::meeting::testing {

// The geometry of the fake: 100 ms windows, 10 ms frames (so window w starts at global frame w).
inline refine::SegmentationGeometry fake_geometry() {
  // The step equals the frame shift, so neighbouring windows share 9 of their 1600 / 160 = 10
  // frames.
  return {.window_size = 1600, .step = 160, .receptive_field_shift = 160, .receptive_field_size = 160, .num_speakers = 3,
          .powerset_max_classes = 2};
}

class FakeSegmentationSession final : public stt::local::ModelSession {
 public:
  // The session holds the mutex whenever it touches the other fields; a test that does so while a
  // run may be under way needs it too.
  struct Log {
    std::mutex mutex;
    std::vector<VoiceRun> runs;
    // Works once: the failing run clears it before throwing, so the next run succeeds.
    bool throw_next = false;
    // Overrides of the answer's shape, for the unreadable-answer cases.
    std::optional<std::vector<std::int64_t>> dims;
    // Resizes the values without touching the shape, so the two can be made to disagree.
    std::optional<std::size_t> values;
  };

  // Seven classes are what 3 speakers with at most 2 at once give: silence, 3 single speakers and
  // 3 pairs.
  FakeSegmentationSession(std::shared_ptr<Log> log, std::size_t frame_shift = 160, std::size_t classes = 7)
      : log_(std::move(log)), shift_(frame_shift), classes_(classes) {}

  const std::vector<std::string>& input_names() const override { return inputs_; }
  core::Result<std::optional<std::string>> metadata(std::string_view) const override { return std::nullopt; }
  core::Result<stt::local::FloatTensor> run_first_output(const std::string&, const stt::local::FloatTensor& input) override {
    {
      std::lock_guard<std::mutex> l(log_->mutex);
      // Recorded before the failure check, so a run that throws is counted as well.
      log_->runs.push_back({voice_thread_serial(), core::threads::current_name(), input.shape});
      if (log_->throw_next) {
        log_->throw_next = false;
        throw std::runtime_error("the fake segmentation failed");
      }
    }
    // Dimension 0 is the number of windows and dimension 2 the samples in each; at() throws if the
    // input has fewer dimensions.
    const auto b = static_cast<std::size_t>(input.shape.at(0));
    const auto w = static_cast<std::size_t>(input.shape.at(2));
    const std::size_t frames = w / shift_;
    stt::local::FloatTensor out;
    out.shape = {static_cast<std::int64_t>(b), static_cast<std::int64_t>(frames), static_cast<std::int64_t>(classes_)};
    out.values.assign(b * frames * classes_, 0.0f);
    for (std::size_t k = 0; k < b; ++k) {
      for (std::size_t f = 0; f < frames; ++f) {
        // Rounding undoes the division by 10 in class_audio, so a small float error does not shift
        // the class.
        const auto cls = static_cast<std::size_t>(std::lround(input.values[k * w + f * shift_] * 10.0f));
        // The values run by window, frame, class: window 1, frame 2, class 3 lands at (1 * 10 + 2)
        // * 7 + 3 = 87. A class out of range leaves its frame all zeros instead of spilling into
        // the next one.
        if (cls < classes_) out.values[(k * frames + f) * classes_ + cls] = 1.0f;
      }
    }
    std::lock_guard<std::mutex> l(log_->mutex);
    if (log_->dims) out.shape = *log_->dims;
    if (log_->values) out.values.resize(*log_->values);
    return out;
  }

 private:
  std::shared_ptr<Log> log_;
  std::size_t shift_;
  std::size_t classes_;
  std::vector<std::string> inputs_{"x"};
};

// Audio whose 10 ms blocks carry one class each (the fake segmentation's code).
inline std::vector<float> class_audio(const std::vector<int>& classes_per_frame) {
  std::vector<float> out;
  for (const int c : classes_per_frame) out.insert(out.end(), 160, static_cast<float>(c) / 10.0f);
  return out;
}

// Expands run lengths: {{1, 3}, {0, 2}} becomes 1, 1, 1, 0, 0.
inline std::vector<int> frames_of(std::initializer_list<std::pair<int, std::size_t>> runs) {
  std::vector<int> out;
  for (const auto& [cls, count] : runs) out.insert(out.end(), count, cls);
  return out;
}

// A record around a fake segmentation and a scripted voice model.
inline refine::DiarizeModels fake_models(std::shared_ptr<FakeSegmentationSession::Log> seg_log,
                                         std::shared_ptr<FakeVoiceSession::Log> voice_log, FakeVoiceSession::Answer answer) {
  refine::DiarizeModels m;
  m.geometry = fake_geometry();
  // Repeats the speaker numbers of fake_geometry and has to change together with them and with the
  // session's default class count.
  m.powerset_table = lines::powerset_classes(3, 2);
  m.segmentation = std::make_shared<lines::LockedModelSession>(std::string("segmentation model"),
                                                        std::make_unique<FakeSegmentationSession>(std::move(seg_log)));
  m.segmentation_input = std::make_shared<const std::string>("x");
  m.voice = std::make_shared<lines::LockedModelSession>(std::string("voice model"),
                                                 std::make_unique<FakeVoiceSession>(std::move(voice_log), std::move(answer)));
  m.voice_input = std::make_shared<const std::string>("feats");
  return m;
}

// A session that only answers metadata.
class MetadataSession final : public stt::local::ModelSession {
 public:
  explicit MetadataSession(std::map<std::string, std::string> meta, std::vector<std::string> inputs = {"x"})
      : meta_(std::move(meta)), inputs_(std::move(inputs)) {}
  const std::vector<std::string>& input_names() const override { return inputs_; }
  core::Result<std::optional<std::string>> metadata(std::string_view key) const override {
    auto it = meta_.find(std::string(key));
    // A missing key is a successful empty answer, not an error.
    if (it == meta_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  core::Result<stt::local::FloatTensor> run_first_output(const std::string&, const stt::local::FloatTensor&) override {
    return core::fail("not a runnable model");
  }

 private:
  std::map<std::string, std::string> meta_;
  std::vector<std::string> inputs_;
};

inline std::map<std::string, std::string> pyannote_metadata() {
  return {{"window_size", "160000"}, {"receptive_field_shift", "270"}, {"receptive_field_size", "991"},
          {"num_speakers", "3"},     {"powerset_max_classes", "2"},    {"sample_rate", "16000"}};
}

}  // namespace vorbellix::meeting::testing
