/*
 * Forwards each speech call to the engine held at that moment, copying the pointer under the
 * mutex. A transcription keeps its own reference throughout, so a concurrent swap cannot free the
 * engine it runs on. Afterwards it records the use and, if the engine is poisoned, adopts the copy
 * from evict_poisoned.
 */
#include "stt/local/dispatcher.hpp"

#include "core/log.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::stt::local {

LocalDispatcher::LocalDispatcher(std::shared_ptr<LocalEngines> engines, std::shared_ptr<LocalEngine> engine)
    : engines_(std::move(engines)), engine_(std::move(engine)) {}

std::shared_ptr<LocalEngine> LocalDispatcher::engine() const {
  std::lock_guard<std::mutex> l(mutex_);
  return engine_;
}

std::string LocalDispatcher::id() const { return std::string(provider_id(engine()->family())); }
std::string LocalDispatcher::name() const { return engine()->name(); }
EngineCapabilities LocalDispatcher::capabilities() const { return engine()->capabilities(); }
std::expected<void, SttError> LocalDispatcher::check() { return engine()->check(); }

std::expected<Transcript, SttError> LocalDispatcher::transcribe(AudioClip clip, const TranscribeOptions& options) {
  const std::shared_ptr<LocalEngine> engine = this->engine();
  const Family family = engine->family();
  // Leaving the lambda ends the busy count, before the use is recorded or the engine replaced.
  auto result = [&] {
    const LocalEngine::RunInProgress running(*engine);
    make_room(*engines_, family, *engine);
    return engine->transcribe(std::move(clip), options);
  }();
  if (is_cached_engine(engines_->cache, family, engine.get())) record_use(*engines_, family);
  if (engine->poisoned()) {
    core::log::warn("vorbellix_lib::stt::local", "{} is unusable after a fault; it loads afresh on its next use",
                    family_name(family));
    auto fresh = evict_poisoned(engines_->cache, engine);
    std::lock_guard<std::mutex> l(mutex_);
    // Two calls can find the same engine poisoned; the later one sees a different pointer here and
    // leaves the replacement in place.
    if (engine_ == engine) engine_ = std::move(fresh);
  }
  return result;
}

}  // namespace vorbellix::stt::local
