/*
 * Turns catalog entries into speech engine values. family_of decides first: an entry without a
 * family gets false or null from the functions here, and the family then picks the constructor in
 * new_engine_for. make_local_engine goes through the cache slot, engine_for_model can go round it,
 * and keep_resident passes the cached engine on to set_residency.
 */
#include "stt/local/model_engines.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "core/fs.hpp"
#include "stt/internal/local/parakeet.hpp"
#include "stt/internal/local/qwen.hpp"
#include "stt/local/whisper.hpp"

namespace vorbellix::stt::local {

namespace reg = models::registry;

std::optional<Family> family_of(const reg::CatalogModel& model) {
  switch (model.engine) {
    case reg::ModelEngine::Whisper: return Family::Whisper;
    case reg::ModelEngine::Parakeet: return Family::Parakeet;
    case reg::ModelEngine::Qwen: return Family::Qwen;
    default: return std::nullopt;
  }
}

namespace {

constexpr std::string_view kGgufMagic = "GGUF";

// A regular file that opens with the GGUF magic; a folder, a short file or one that cannot be read
// is not.
bool opens_as_gguf(const std::filesystem::path& path) {
  auto fd = core::fs::open_regular(path);
  if (!fd) return false;
  char head[4] = {};
  const ssize_t n = ::read(*fd, head, sizeof head);
  ::close(*fd);
  // A short read leaves n below 4 and fails, so a three-byte file is never compared by its zero
  // padding.
  return n == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == kGgufMagic;
}

}  // namespace

bool runs_here(const reg::CatalogModel& model) {
  if (!family_of(model)) return false;
  // Only the magic rules a speech entry out; a path that cannot be opened passes this test.
  return !opens_as_gguf(reg::model_path(model));
}

bool could_run_here(const reg::CatalogModel& model) {
  if (!family_of(model)) return false;
  // One .gguf name among several files is enough to refuse the entry.
  return std::none_of(model.files.begin(), model.files.end(),
                      [](const reg::ModelFile& f) { return f.filename.ends_with(".gguf"); });
}

std::shared_ptr<LocalEngine> new_engine_for(const reg::CatalogModel& model, std::shared_ptr<const core::Clock> clock,
                                            std::shared_ptr<models::integrity::Record> checked) {
  const auto family = family_of(model);
  if (!family) return nullptr;
  switch (*family) {
    case Family::Whisper: return whisper::new_engine(reg::model_path(model), std::move(clock), std::move(checked));
    case Family::Parakeet: return parakeet::new_engine(reg::model_path(model), std::move(clock), std::move(checked));
    case Family::Qwen: return qwen::new_engine(reg::model_path(model), std::move(clock), std::move(checked));
  }
  // Reached only by a Family value that no case above names.
  return nullptr;
}

std::shared_ptr<LocalEngine> make_local_engine(EngineCache& cache, const reg::CatalogModel& model) {
  const auto family = family_of(model);
  if (!family) return nullptr;
  // The constructor goes in as a callback, so no engine is built before the cache code asks for
  // one.
  return make_local_engine(cache, *family, reg::model_path(model),
                           [&] { return new_engine_for(model, cache.clock(), cache.checked()); });
}

std::shared_ptr<LocalEngine> engine_for_model(EngineCache& cache, const reg::CatalogModel& model, bool fresh) {
  return fresh ? new_engine_for(model, cache.clock(), cache.checked()) : make_local_engine(cache, model);
}

void keep_resident(LocalEngines& engines, const reg::CatalogModel& model) {
  std::optional<ResidencyTier> tier;
  {
    // The tier is copied out and the lock released before an engine is made, so that work does not
    // run under the residency lock.
    auto g = engines.residency.lock_ignoring_poison();
    tier = g->tier;
  }
  const auto family = family_of(model);
  if (!tier || !family) return;
  if (auto engine = make_local_engine(engines.cache, model)) set_residency(engines, *tier, *family, std::move(engine));
}

}  // namespace vorbellix::stt::local
