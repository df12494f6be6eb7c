#include "stt/local/model_engines.hpp"

#include "stt/local/parakeet.hpp"
#include "stt/local/qwen.hpp"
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

std::shared_ptr<LocalEngine> new_engine_for(const reg::CatalogModel& model) {
  const auto family = family_of(model);
  if (!family) return nullptr;
  switch (*family) {
    case Family::Whisper: return whisper::new_engine(reg::model_path(model));
    case Family::Parakeet: return parakeet::new_engine(reg::model_path(model));
    case Family::Qwen: return qwen::new_engine(reg::model_path(model));
  }
  return nullptr;
}

std::shared_ptr<LocalEngine> make_local_engine(const reg::CatalogModel& model) {
  const auto family = family_of(model);
  if (!family) return nullptr;
  return make_local_engine(*family, reg::model_path(model), [&] { return new_engine_for(model); });
}

std::shared_ptr<LocalEngine> engine_for_model(const reg::CatalogModel& model, bool fresh) {
  return fresh ? new_engine_for(model) : make_local_engine(model);
}

}  // namespace vorbellix::stt::local
