#pragma once
// The Qwen3-ASR engine: GGUF models decoded in pieces of at most 28 s, each cut at the quietest
// 100 ms of its last 4 s, with the pieces' texts joined. This build has no runtime for these
// models: its default backend answers every load with an error saying so.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "models/integrity.hpp"
#include "stt/engine.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/gguf_runtime.hpp"
#include "stt/local/session_slot.hpp"

namespace vorbellix::stt::local {

namespace qwen {

inline constexpr std::string_view kUnsupported = "Qwen3-ASR models are not supported by this build";

// A half-open range [first, second) of sample indices.
using Piece = std::pair<std::size_t, std::size_t>;

// Pieces that follow each other without gap or overlap and cover all samples.
std::vector<Piece> split_pieces(std::span<const float> samples);

// Trimmed, non-empty texts joined with one space, or with nothing for "zh", "ja" and "yue".
std::string join_pieces(std::span<const std::string> texts, const std::optional<std::string>& language);

}  // namespace qwen

class QwenEngine final : public SlotEngine<gguf_runtime::Model, gguf_runtime::Session> {
 public:
  explicit QwenEngine(std::filesystem::path model_path, std::shared_ptr<gguf_runtime::Backend> backend = {},
                      std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                      std::shared_ptr<models::integrity::Record> checked = std::make_shared<models::integrity::Record>());

  std::string id() const override;
  std::string name() const override;
  EngineCapabilities capabilities() const override;
  [[nodiscard]] std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) override;

  std::shared_ptr<LocalEngine> fresh_copy() const override;
  [[nodiscard]] std::expected<void, SttError> load() override;

  gguf_runtime::Backend& backend() { return *backend_; }

 private:
  std::shared_ptr<gguf_runtime::Backend> backend_;
};

namespace qwen {
std::shared_ptr<QwenEngine> new_engine(std::filesystem::path model_path,
                                       std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                                       std::shared_ptr<models::integrity::Record> checked =
                                           std::make_shared<models::integrity::Record>());
[[nodiscard]] std::expected<void, SttError> ensure_session(QwenEngine& engine);
}  // namespace qwen

}  // namespace vorbellix::stt::local
