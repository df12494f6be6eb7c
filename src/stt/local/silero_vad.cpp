/*
 * Turns a stream of audio samples into voice probabilities with an ONNX graph. SileroModel opens
 * the graph and checks its tensor names; it is shared, while each SileroVad keeps its own runner,
 * recurrent state, audio context and unprocessed remainder. feed() gathers chunks of any size and
 * passes whole windows to window(), which joins the previous context to the new samples, runs the
 * graph and carries its state forward. Windows must therefore arrive in stream order, and separate
 * streams need separate SileroVad objects.
 */
#include "stt/internal/local/silero_vad.hpp"

#include <algorithm>
#include <string>

#include "stt/internal/local/onnx_session.hpp"
#include "core/try.hpp"

namespace vorbellix::stt::local::silero_vad {

namespace {
// The order fixes the output indices used in window(): 0 is the probability, 1 the new state.
const std::array<std::string, 2> kOutputs = {"output", "stateN"};
constexpr auto kInputSamples = static_cast<std::int64_t>(kContextSamples + kWindowSamples);
}

SileroModel::SileroModel(std::unique_ptr<onnx_session::Session> session) : session_(std::move(session)) {}
SileroModel::~SileroModel() = default;

// Checking the names here makes an unsuitable graph fail at load rather than at the first window.
core::Result<std::shared_ptr<SileroModel>> SileroModel::load(const std::filesystem::path& path) {
  auto session = VX_TRY(onnx_session::Session::open(path));
  const auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const char* name : {"input", "state", "sr"}) {
    if (!has(session->input_names(), name)) {
      return core::fail("load " + path.string() + ": the graph has no input \"" + name + "\"");
    }
  }
  for (const std::string& name : kOutputs) {
    if (!has(session->output_names(), name)) {
      return core::fail("load " + path.string() + ": the graph has no output \"" + name + "\"");
    }
  }
  return std::shared_ptr<SileroModel>(new SileroModel(std::move(session)));
}

SileroVad::SileroVad(std::shared_ptr<SileroModel> model) : model_(std::move(model)) {}

core::Result<float> SileroVad::window(std::span<const float> samples) {
  if (samples.size() != kWindowSamples) {
    return core::fail("the voice detector takes windows of " + std::to_string(kWindowSamples) + " samples, not " +
                      std::to_string(samples.size()));
  }
  using onnx_session::NamedTensor;
  using onnx_session::Tensor;
  // Positions in the runner's input list; they must follow the order of the push_back calls below.
  enum : std::size_t { kInput, kState };
  if (!runner_) {
    // Made on the first window and kept: each window is written into the input, and each new state
    // replaces the one the graph read.
    std::vector<NamedTensor> inputs;
    inputs.reserve(3);
    inputs.push_back({"input", Tensor::of_floats({1, kInputSamples}, std::vector<float>(kInputSamples))});
    // A zero state starts the stream; later windows get the state fed back from the run before.
    inputs.push_back({"state", Tensor::of_floats({2, 1, 128}, std::vector<float>(kStateSize, 0.0f))});
    inputs.push_back({"sr", Tensor::of_int64s({}, {static_cast<std::int64_t>(kSampleRate)})});
    runner_.emplace(
        VX_TRY(model_->session().runner(std::move(inputs), std::vector<std::string>(kOutputs.begin(), kOutputs.end()))));
  }
  const std::span<float> input = runner_->floats(kInput);
  std::copy(context_.begin(), context_.end(), input.begin());
  // The input is the tail of the previous window followed by the new samples, kInputSamples in
  // total.
  std::copy(samples.begin(), samples.end(), input.begin() + kContextSamples);
  VX_TRY(runner_->run());
  const auto probability = runner_->output_floats(0);
  const auto state = runner_->output_floats(1);
  if (probability.empty() || state.size() != kStateSize) {
    return core::fail("the voice detector's graph answered with unexpected shapes");
  }
  // Comes after the size check, so a state of the wrong size is not passed on to the next window.
  VX_TRY(runner_->feed_back(1, kState));
  // The context moves on only after a successful run, so a failed window leaves the old one in
  // place.
  std::copy(samples.end() - kContextSamples, samples.end(), context_.begin());
  last_ = std::clamp(probability[0], 0.0f, 1.0f);
  return last_;
}

// Returns the probability of the last full window. A chunk of one and a half windows runs one and
// leaves half pending; a chunk that completes none returns the earlier value again. If one chunk
// completes several, only the last one's probability is returned.
core::Result<float> SileroVad::feed(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t used = 0;
  while (pending_.size() - used >= kWindowSamples) {
    auto p = window(std::span<const float>(pending_).subspan(used, kWindowSamples));
    if (!p) {
      // Drops the windows already processed but keeps the failing one, which the next feed() tries
      // first.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      return p;
    }
    used += kWindowSamples;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return last_;
}

}  // namespace vorbellix::stt::local::silero_vad
