/*
 * Unloads the engine cached for a catalog model's family; without a family or a cached engine it
 * does nothing.
 */
#include "stt/local/release.hpp"

#include "stt/local/engine_cache.hpp"
#include "stt/local/model_engines.hpp"

namespace vorbellix::stt::local {

void release_model(EngineCache& cache, const models::registry::CatalogModel& model) {
  const auto family = family_of(model);
  if (!family) return;
  if (auto engine = loaded_engine(cache, *family)) unload_any(*engine);
}

}  // namespace vorbellix::stt::local
