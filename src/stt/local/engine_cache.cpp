#include "stt/local/engine_cache.hpp"

namespace vorbellix::stt::local {

void unload_engine(LocalEngine& parakeet) { parakeet.unload(); }
void unload_slot(LocalEngine& engine) { engine.unload(); }

void unload_any(LocalEngine& engine) {
  if (engine.family() == Family::Parakeet) unload_engine(engine);
  else unload_slot(engine);
}

core::Guarded<std::shared_ptr<LocalEngine>>& family_cache(Family family) {
  static auto* caches = new std::array<core::Guarded<std::shared_ptr<LocalEngine>>, 3>{
      core::Guarded<std::shared_ptr<LocalEngine>>{"whisper engine"},
      core::Guarded<std::shared_ptr<LocalEngine>>{"parakeet engine"},
      core::Guarded<std::shared_ptr<LocalEngine>>{"qwen engine"},
  };
  return (*caches)[static_cast<std::size_t>(family)];
}

std::shared_ptr<LocalEngine> loaded_engine(Family family) {
  auto g = family_cache(family).lock();
  if (!g) return nullptr;
  return **g;
}

core::Guarded<EngineCache>& engine_cache() {
  static auto* cache = new core::Guarded<EngineCache>("engine cache");
  return *cache;
}

core::Guarded<std::shared_ptr<LangIdEngine>>& langid_engine() {
  static auto* slot = new core::Guarded<std::shared_ptr<LangIdEngine>>("language identification");
  return *slot;
}

void release_engine_slots() {
  for (const Family f : kFamilies) {
    if (auto engine = loaded_engine(f)) unload_any(*engine);
  }
}

}  // namespace vorbellix::stt::local
