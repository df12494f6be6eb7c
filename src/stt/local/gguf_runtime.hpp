#pragma once
// The runtime behind the GGUF speech engines (Qwen3-ASR, and Parakeet in its GGUF form): load a
// model file, open a decoding session on it, run it over 16 kHz samples. This build links no such
// runtime: `unsupported` answers every load with a clear error, and tests plug in scripted ones.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "models/integrity.hpp"
#include "stt/engine.hpp"
#include "stt/local/run_result.hpp"
#include "stt/local/session_slot.hpp"

namespace vorbellix::stt::local::gguf_runtime {

// The settings of one run; the defaults are the runtime's own.
struct RunParams {
  std::vector<std::string> vocabulary;  // recognition hints
  std::optional<std::string> language;  // absent: the model detects it
  bool translate = false;
  int timestamp_mode = 1;
};

class Model {
 public:
  virtual ~Model() = default;
};

class Session {
 public:
  virtual ~Session() = default;
  [[nodiscard]] virtual RunOutcome run(std::span<const float> samples, const RunParams& params) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Computed once per backend and kept: a failure here fails every load.
  const core::Status& initialised();
  // Errors carry the step "load {path}".
  [[nodiscard]] virtual core::Result<std::shared_ptr<Model>> load(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual core::Result<std::unique_ptr<Session>> open(std::shared_ptr<Model> model) = 0;

 protected:
  [[nodiscard]] virtual core::Status initialise() = 0;

 private:
  std::once_flag once_;
  core::Status init_;
};

// A backend that refuses every model with `reason`.
std::shared_ptr<Backend> unsupported(std::string reason);

}  // namespace vorbellix::stt::local::gguf_runtime

namespace vorbellix::stt::local {

using GgufSession = LoadedSession<gguf_runtime::Model, gguf_runtime::Session>;

// Loads a GGUF speech model, once `checked` holds it as the catalog's, and opens a session on it;
// logs "{label} loaded in {} ms", timed on `clock`.
[[nodiscard]] std::expected<GgufSession, SttError> load_gguf_session(const std::filesystem::path& path, std::string_view label,
                                                                     gguf_runtime::Backend& backend, const core::Clock& clock,
                                                                     models::integrity::Record& checked);

}  // namespace vorbellix::stt::local
