/*
 * Ties each family to its names and manages the per-family slots. Lookups copy the shared pointer
 * out under the slot's lock and let go of it before the engine is used. A poisoned slot lock reads
 * as empty to lookups, while evict_poisoned goes past it to put a fresh engine in place.
 */
#include "stt/local/engine_cache.hpp"

#include <functional>

#include "text/utf8.hpp"

namespace vorbellix::stt::local {

namespace {

struct FamilyRow {
  std::string_view provider_id;
  std::string_view name;
};
// Row order must follow the values of Family, which index this table directly: Qwen = 2 reads the
// third row.
constexpr std::array<FamilyRow, 3> kFamilyRows = {{
    {"local.whisper", "Whisper"},
    {"local.parakeet", "Parakeet"},
    {"local.qwen", "Qwen3-ASR"},
}};

}  // namespace

std::string_view provider_id(Family family) { return kFamilyRows[static_cast<std::size_t>(family)].provider_id; }
std::string_view family_name(Family family) { return kFamilyRows[static_cast<std::size_t>(family)].name; }

void unload_any(LocalEngine& engine) { engine.unload(); }

// Only the last extension is dropped: "small.q5.gguf" shows as "small.q5".
std::string engine_label(const std::filesystem::path& model_path, std::string_view fallback) {
  if (!model_path.has_filename()) return std::string(fallback);
  std::string stem = model_path.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::string(fallback);
  return stem;
}

std::shared_ptr<LocalEngine> loaded_engine(EngineCache& cache, Family family) {
  auto g = cache.slot(family).lock();
  if (!g) return nullptr;
  return **g;
}

bool is_cached_engine(EngineCache& cache, Family family, const LocalEngine* engine) {
  auto g = cache.slot(family).lock();
  return g && engine != nullptr && (*g)->get() == engine;
}

std::shared_ptr<LocalEngine> make_local_engine(EngineCache& cache, Family family, const std::filesystem::path& path,
                                               const std::function<std::shared_ptr<LocalEngine>()>& make) {
  std::shared_ptr<LocalEngine> replaced;  // freed after the slot's lock is let go
  auto g = cache.slot(family).lock();
  // With a poisoned slot the new engine goes to this caller alone, uncached.
  if (!g) return make();
  if (**g && (**g)->model_path() == path) return **g;
  // Runs `make` under the slot's lock, so simultaneous requests for one path share one engine;
  // `make` must not lock this slot itself.
  replaced = std::exchange(**g, make());
  return **g;
}

std::shared_ptr<LocalEngine> evict_poisoned(EngineCache& cache, const std::shared_ptr<LocalEngine>& engine) {
  auto fresh = engine->fresh_copy();
  std::shared_ptr<LocalEngine> replaced;
  auto g = cache.slot(engine->family()).lock_ignoring_poison();
  // If another call has already replaced the engine, the slot stays as it is and the fresh copy
  // serves this caller alone.
  if (g->get() == engine.get()) replaced = std::exchange(*g, fresh);
  return fresh;
}

void release_engine_slots(EngineCache& cache) {
  for (const Family f : kFamilies) {
    if (auto engine = loaded_engine(cache, f)) unload_any(*engine);
  }
}

}  // namespace vorbellix::stt::local
