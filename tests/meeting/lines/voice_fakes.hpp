#pragma once
// Stand-in voice-embedding sessions for the speaker tests: they record the thread each run happened on and
// answer from a script or from the features they are given.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threads.hpp"
#include "meeting/lines/voice_model.hpp"
#include "stt/local/model_runner.hpp"

namespace vorbellix::meeting::testing {

// A number per thread, never reused (thread ids are).
inline int voice_thread_serial() {
  static std::atomic<int> next{0};
  thread_local const int serial = ++next;
  return serial;
}

struct VoiceRun {
  int thread_serial;
  std::string thread_name;
  std::vector<std::int64_t> shape;
};

// Answers each run with `answer(features)`; records every run.
class FakeVoiceSession final : public stt::local::ModelSession {
 public:
  using Answer = std::function<std::vector<float>(const stt::local::FloatTensor&)>;
  struct Log {
    std::mutex mutex;
    std::vector<VoiceRun> runs;
    bool throw_next = false;
  };

  FakeVoiceSession(std::shared_ptr<Log> log, Answer answer) : log_(std::move(log)), answer_(std::move(answer)) {}

  const std::vector<std::string>& input_names() const override { return inputs_; }
  core::Result<std::optional<std::string>> metadata(std::string_view) const override { return std::nullopt; }
  core::Result<stt::local::FloatTensor> run_first_output(const std::string&, const stt::local::FloatTensor& input) override {
    {
      std::lock_guard<std::mutex> l(log_->mutex);
      log_->runs.push_back({voice_thread_serial(), core::threads::current_name(), input.shape});
      if (log_->throw_next) {
        log_->throw_next = false;
        throw std::runtime_error("the fake session failed");
      }
    }
    auto values = answer_(input);
    return stt::local::FloatTensor{{1, static_cast<std::int64_t>(values.size())}, std::move(values)};
  }

 private:
  std::shared_ptr<Log> log_;
  Answer answer_;
  std::vector<std::string> inputs_{"feats"};
};

inline lines::VoiceModelHandle fake_voice_handle(std::shared_ptr<FakeVoiceSession::Log> log,
                                                    FakeVoiceSession::Answer answer) {
  auto handle = lines::voice_model_handle(std::make_unique<FakeVoiceSession>(std::move(log), std::move(answer)));
  if (!handle) throw std::logic_error("the fake session has an input");
  return std::move(*handle);
}

// Answers with the given embeddings in turn (the last one again once they run out).
inline FakeVoiceSession::Answer scripted_embeddings(std::vector<std::vector<float>> script) {
  auto queue = std::make_shared<std::deque<std::vector<float>>>(script.begin(), script.end());
  auto last = std::make_shared<std::vector<float>>();
  return [queue, last](const stt::local::FloatTensor&) {
    if (!queue->empty()) {
      *last = queue->front();
      queue->pop_front();
    }
    return *last;
  };
}

// A voice print from the features alone: how often each bin is the loudest (above its clip mean) in a
// frame that stands above the mean at all. A steady tone in syllables gives its own bin.
inline std::vector<float> loudest_bin_histogram(const stt::local::FloatTensor& features) {
  const std::size_t bins = 80;
  std::vector<float> histogram(bins, 0.0f);
  const std::size_t frames = features.values.size() / bins;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = features.values.data() + t * bins;
    std::size_t best = 0;
    for (std::size_t b = 1; b < bins; ++b) {
      if (row[b] > row[best]) best = b;
    }
    if (row[best] > 1.0f) histogram[best] += 1.0f;
  }
  return histogram;
}

}  // namespace vorbellix::meeting::testing
