#pragma once
// The speech engine that the registry hands out for "local.whisper", "local.parakeet" and
// "local.qwen": it holds one local engine value, makes room in memory before each transcription and
// records the family's use after it, in the local engines it was made with. From making room to the
// run's end the engine counts as busy, so nothing unloads it between its load and its decoding.
#include <memory>
#include <mutex>

#include "stt/engine.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::stt::local {

class LocalDispatcher final : public SttEngine {
 public:
  LocalDispatcher(std::shared_ptr<LocalEngines> engines, std::shared_ptr<LocalEngine> engine);

  std::string id() const override;
  std::string name() const override;
  EngineCapabilities capabilities() const override;
  [[nodiscard]] std::expected<void, SttError> check() override;
  // A value whose lock a fault has poisoned is replaced (in its cache slot too) by a fresh one
  // after the call, so the next transcription loads the model again.
  [[nodiscard]] std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) override;

  std::shared_ptr<LocalEngine> engine() const;

 private:
  const std::shared_ptr<LocalEngines> engines_;
  mutable std::mutex mutex_;
  std::shared_ptr<LocalEngine> engine_;
};

}  // namespace vorbellix::stt::local
