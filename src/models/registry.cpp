#include "models/registry.hpp"

#include <atomic>
#include <mutex>

#include "core/paths.hpp"

namespace vorbellix::models::registry {

namespace {
std::mutex g_mutex;
std::vector<CatalogModel>& models() {
  static std::vector<CatalogModel> m;
  return m;
}
std::atomic<std::uint64_t> g_loads{0};
}  // namespace

bool is_speech(ModelKind k) { return static_cast<std::uint8_t>(k) <= 2; }

std::filesystem::path models_dir() { return core::paths::app_support_dir() / "models"; }

std::span<const CatalogModel> catalog() {
  std::lock_guard<std::mutex> l(g_mutex);
  return models();
}

void set_catalog(std::vector<CatalogModel> m) {
  std::lock_guard<std::mutex> l(g_mutex);
  models() = std::move(m);
}

const CatalogModel* find_model(std::string_view id) {
  for (const auto& m : catalog())
    if (m.id == id) return &m;
  return nullptr;
}

bool is_downloaded(const CatalogModel& model) {
  auto dir = models_dir();
  if (model.subdir) dir /= *model.subdir;
  if (model.files.empty()) return false;
  std::error_code ec;
  for (const auto& f : model.files)
    if (!std::filesystem::is_regular_file(dir / f.name, ec)) return false;
  return true;
}

std::vector<const CatalogModel*> downloaded_models() {
  std::vector<const CatalogModel*> out;
  for (const auto& m : catalog())
    if (is_downloaded(m)) out.push_back(&m);
  return out;
}

const CatalogModel* local_speech_model(std::string_view configured_id) {
  if (const auto* m = find_model(configured_id); m && is_speech(m->kind) && is_downloaded(*m)) return m;
  for (const auto* m : downloaded_models())
    if (is_speech(m->kind)) return m;
  return nullptr;
}

std::uint64_t model_loads() { return g_loads.load(); }
void note_model_load() { ++g_loads; }

}  // namespace vorbellix::models::registry
