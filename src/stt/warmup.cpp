/*
 * Gets local speech models ready before they are needed. One path loads the engine a given
 * language would use, another only records the first language's engine and the memory tier as the
 * residency, and a third loads the language classifier. Both engine paths pick through
 * engine_for_language, accept only a model already downloaded and take the engine from the cache
 * in route.local_engines, which must be set.
 */
#include "stt/warmup.hpp"

#include <chrono>
#include <string>

#include "core/log.hpp"
#include "models/registry.hpp"
#include "stt/language_engines.hpp"
#include "stt/local/model_engines.hpp"

namespace vorbellix::stt {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt";

// The downloaded model a choice loads for the language, or null.
const CatalogModel* downloaded_model(const ModelPlan& route, EngineChoice choice, std::string_view language) {
  const CatalogModel* model = engine_by_choice(route, choice, language);
  if (model == nullptr || !models::registry::is_downloaded(*model)) return nullptr;
  return model;
}

}  // namespace

std::optional<local::Family> family_for_choice(EngineChoice choice) {
  switch (choice) {
    case EngineChoice::QwenQ8:
    case EngineChoice::QwenQ5: return local::Family::Qwen;
    case EngineChoice::Ultra: return local::Family::Parakeet;
    case EngineChoice::Whisper: return local::Family::Whisper;
    case EngineChoice::WhisperkitTurbo:
    case EngineChoice::WhisperkitSmall: return std::nullopt;
  }
  return std::nullopt;
}

local::ResidencyTier residency_tier(std::uint8_t memory_class) {
  if (memory_class == 0) return local::ResidencyTier::Low;
  if (memory_class == 1) return local::ResidencyTier::Mid;
  return local::ResidencyTier::High;
}

WarmResult resolve_engine_for_language(const ModelPlan& route, std::string_view language) {
  const EngineForLanguage pick = engine_for_language(route, language);
  if (!pick.chosen) return {std::nullopt, WarmOutcome::NoEngine};
  const EngineChoice choice = *pick.chosen;
  const CatalogModel* model = downloaded_model(route, choice, language);
  // The choice is returned even though nothing can be loaded, which tells this case from a
  // language with no choice at all.
  if (model == nullptr) return {choice, WarmOutcome::NoEngine};
  const std::shared_ptr<local::LocalEngine> engine = local::make_local_engine(route.local_engines->cache, *model);
  if (!engine) return {choice, WarmOutcome::NoEngine};

  // Checked before make_room, so room is made only when a load is about to follow.
  if (engine->probe() != local::SlotState::Empty) return {choice, WarmOutcome::AlreadyLoaded};

  const auto started = std::chrono::steady_clock::now();
  local::make_room(*route.local_engines, engine->family(), *engine);
  if (auto loaded = engine->load(); !loaded) {
    core::log::info(kTarget, "{}: {} not warmed: {}", language, engine_choice_id(choice), loaded.error().message());
    return {choice, WarmOutcome::Failed};
  }
  core::log::info(kTarget, "{}: {} warmed in {} ms", language, engine_choice_id(choice), elapsed_ms_since(started));
  return {choice, WarmOutcome::Loaded};
}

std::optional<PrimaryEngine> model_for_languages(const ModelPlan& route) {
  const local::ResidencyTier tier = residency_tier(route.memory_class);
  if (route.languages.empty()) {
    // The tier is recorded even without languages, and the empty family and engine replace any
    // primary recorded earlier.
    local::set_residency(*route.local_engines, tier, std::nullopt, nullptr);
    return std::nullopt;
  }
  const std::string& primary = route.languages.front();
  std::optional<local::Family> family;
  std::shared_ptr<local::LocalEngine> engine;
  // When there is no pick or its model is not downloaded, family and engine both stay empty and
  // are recorded that way.
  if (const auto pick = engine_for_language(route, primary); pick.chosen) {
    if (const CatalogModel* model = downloaded_model(route, *pick.chosen, primary)) {
      family = family_for_choice(*pick.chosen);
      engine = local::make_local_engine(route.local_engines->cache, *model);
    }
  }
  local::set_residency(*route.local_engines, tier, family, engine);
  // The engine is tested apart from the family, because make_local_engine can give null after the
  // family was set.
  if (!family || !engine) return std::nullopt;
  return PrimaryEngine{*family, engine};
}

void warm_language_classifier(const std::shared_ptr<LangIdHandle>& slot) {
  if (!slot) return;
  if (auto loaded = local::load_langid_model(*slot); !loaded)
    core::log::info(kTarget, "language classifier not warmed: {}", loaded.error().message());
}

}  // namespace vorbellix::stt
