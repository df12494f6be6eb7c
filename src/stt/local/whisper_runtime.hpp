#pragma once
// The one door to whisper.cpp. Nothing else in the project includes whisper.h: engines hold a shared `Model`
// (the weights, loaded once) and a `Session` (the decoder state of one engine) and decode through them.
// A session is not thread-safe; its owner serialises calls (the engine's session lock).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::stt::local::whisper_runtime {

inline constexpr std::uint32_t kSampleRate = 16000;

struct ModelShape {
  int n_vocab = 0;
  int n_audio_state = 0;
  int n_audio_layer = 0;
  int n_text_layer = 0;
  bool multilingual = false;
};

struct Segment {
  std::string text;          // as the decoder produced it (leading space included)
  std::int64_t start_ms = 0;  // may be negative: the decoder's own value
  std::int64_t end_ms = 0;
};

struct Decode {
  std::string text;  // the segments' texts joined in order
  std::vector<Segment> segments;
  std::optional<std::string> language;  // absent when the library reports none
};

// What a caller may set for one run; everything absent keeps whisper.cpp's own default.
struct RunOptions {
  std::optional<std::string> language;  // absent: detect
  bool translate = false;
  std::optional<std::string> initial_prompt;
  std::optional<float> temperature;
  std::optional<float> temperature_increment;  // 0: no fallback decodes at higher temperatures
  std::optional<bool> condition_on_previous;
  std::optional<int> threads;
};

class Model {
 public:
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Loads a model file in whisper.cpp's format. Errors name the step and the path.
  [[nodiscard]] static core::Result<std::shared_ptr<Model>> load(const std::filesystem::path& path);

  ModelShape shape() const;
  [[nodiscard]] core::Result<std::vector<std::int32_t>> tokenize(std::string_view text) const;

  struct Impl;

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Session;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] static core::Result<std::unique_ptr<Session>> open(std::shared_ptr<Model> model);

  // One whisper_full run over all samples (16 kHz mono).
  [[nodiscard]] core::Result<Decode> run(std::span<const float> samples, const RunOptions& options);

  // The probability of each language of `language_codes()`, from the opening 30 s of the samples.
  [[nodiscard]] core::Result<std::vector<float>> language_probabilities(std::span<const float> samples, int threads);

  const std::shared_ptr<Model>& model() const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The codes and the English names of the languages whisper.cpp tells apart, in its own id order.
std::vector<std::string> language_codes();
std::vector<std::string> language_names();

// The library's version, as whisper.cpp reports it.
std::string library_version();
// The version of the whisper.cpp this program was built against.
std::string built_version();

// Once per process: drops whisper.cpp's and ggml's log output.
void silence_log();

}  // namespace vorbellix::stt::local::whisper_runtime
