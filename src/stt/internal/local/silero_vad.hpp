#pragma once
// Runs the Silero voice-activity model (version 5, ONNX) over 16 kHz mono audio. The model judges windows of
// 512 samples, each seen with the 64 samples before it, and carries a recurrent state from window to window.
// `SileroModel` is the loaded graph, shared by every detector; `SileroVad` is one stream's state.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "stt/internal/local/onnx_session.hpp"

namespace vorbellix::stt::local::silero_vad {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kWindowSamples = 512;
inline constexpr std::size_t kContextSamples = 64;
inline constexpr std::size_t kStateSize = 2 * 1 * 128;

class SileroModel {
 public:
  ~SileroModel();
  // Checks that the graph has the inputs "input", "state", "sr" and the outputs "output", "stateN".
  [[nodiscard]] static core::Result<std::shared_ptr<SileroModel>> load(const std::filesystem::path& path);

  const onnx_session::Session& session() const { return *session_; }

 private:
  explicit SileroModel(std::unique_ptr<onnx_session::Session> session);
  std::unique_ptr<onnx_session::Session> session_;
};

class SileroVad {
 public:
  explicit SileroVad(std::shared_ptr<SileroModel> model);

  // Adds samples of any length; every completed window is judged in order. Answers the speech probability
  // (0 … 1) of the latest judged window, 0 before the first one.
  [[nodiscard]] core::Result<float> feed(std::span<const float> samples);

  // Judges exactly one window of kWindowSamples and advances the state.
  [[nodiscard]] core::Result<float> window(std::span<const float> samples);

  float last_probability() const { return last_; }

 private:
  std::shared_ptr<SileroModel> model_;
  std::optional<onnx_session::Runner> runner_;  // made on the first window; holds the recurrent state
  std::array<float, kContextSamples> context_{};
  std::vector<float> pending_;
  float last_ = 0.0f;
};

}  // namespace vorbellix::stt::local::silero_vad
