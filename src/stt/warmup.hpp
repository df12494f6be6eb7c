#pragma once
// Keeping the right local speech model loaded: the engine for one language loaded on demand (at key-down
// and for the language heard early in a recording), the primary engine of the automatic route kept
// resident, and the spoken-language classifier loaded ahead of its first use.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "stt/engine_choice.hpp"
#include "stt/langid.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::stt {

enum class WarmOutcome : std::uint8_t {
  AlreadyLoaded = 0,  // the engine's model was loaded or in use already
  Loaded = 1,         // this call loaded it
  NoEngine = 2,       // no choice for the language, no downloaded model for it, or no engine value
  Failed = 3,         // this call tried to load it and the load failed
};

struct WarmResult {
  std::optional<EngineChoice> choice;
  WarmOutcome outcome = WarmOutcome::NoEngine;
  bool operator==(const WarmResult&) const = default;
};

// Makes sure the local engine that would transcribe `language` under the route's plan is loaded. A busy
// engine (a transcription or a load holds it) counts as loaded and is never waited for. Never fails: a
// failed load is logged "{language}: {choice} not warmed: {error}" and answered as Failed.
WarmResult resolve_engine_for_language(const ModelPlan& route, std::string_view language);

// The family whose engine serves a choice; none for the WhisperKit choices.
std::optional<local::Family> family_for_choice(EngineChoice choice);

struct PrimaryEngine {
  local::Family family = local::Family::Whisper;
  std::shared_ptr<local::LocalEngine> engine;
};

// The local engine for the route's primary (first) language, recorded as the resident one together
// with the route's memory tier; none without languages, choice or downloaded model. Loads nothing.
std::optional<PrimaryEngine> model_for_languages(const ModelPlan& route);

// The plan's memory class as a residency tier (0 Low, 1 Mid, 2 High and above).
local::ResidencyTier residency_tier(std::uint8_t memory_class);

// Loads the classifier of the slot; a failure is only logged ("language classifier not warmed: {}").
void warm_language_classifier(const std::shared_ptr<LangIdHandle>& slot);

}  // namespace vorbellix::stt
