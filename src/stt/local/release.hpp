#pragma once
// Frees the loaded model of a local speech model's family once a one-off job (the command line) is done;
// the engine value stays cached.
#include "models/registry.hpp"
#include "stt/local/engine_cache.hpp"

namespace vorbellix::stt::local {

void release_model(EngineCache& cache, const models::registry::CatalogModel& model);

}  // namespace vorbellix::stt::local
