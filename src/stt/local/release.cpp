#include "stt/local/release.hpp"

#include <optional>

#include "stt/local/engine_cache.hpp"

namespace vorbellix::stt::local {

void release_model(const models::registry::CatalogModel& model) {
  std::optional<Family> family;
  switch (model.engine) {
    case models::registry::ModelEngine::Whisper: family = Family::Whisper; break;
    case models::registry::ModelEngine::Parakeet: family = Family::Parakeet; break;
    case models::registry::ModelEngine::Qwen: family = Family::Qwen; break;
    default: break;
  }
  if (!family) return;
  if (auto engine = loaded_engine(*family)) unload_any(*engine);
}

}  // namespace vorbellix::stt::local
