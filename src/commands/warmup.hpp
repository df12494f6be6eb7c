#pragma once
// The two model threads the set-up step starts: the launch warm-up, which loads the speech model
// the next dictation will use, then the language classifier, the local text model and the
// clean-up model the settings call for; and the residency keeper, which once a minute unloads
// speech engines idle past the memory tier's limit and loads the primary again when there is room.
//
// Both reach the application only through what they are handed, so tests run them over fake
// engines and a manual clock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "llm/local/model_thread.hpp"
#include "models/registry.hpp"
#include "pipeline/route.hpp"
#include "pipeline/shared_state.hpp"
#include "settings/settings.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"
#include "stt/model_plan.hpp"
#include "stt/speech_engines.hpp"

namespace vorbellix::commands {

struct WarmupServices {
  core::Guarded<settings::Settings>& settings;
  stt::SpeechEngines& speech;
  // The pipeline's engine slot, filled with the engine built here when it is empty.
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>>& engine;
  pipeline::WarmupGate& gate;
  // The clock of the run; the warm-up's durations are measured on it.
  const core::Clock& clock;
  // The history's recent languages and the keyboard's language.
  std::function<std::vector<std::string>()> recent_languages = {};
  std::function<std::optional<std::string>()> language_hint = {};
  // Installed memory in bytes; none: unknown.
  std::function<std::optional<std::uint64_t>()> memory_bytes = [] { return models::registry::installed_memory(); };
  // The automatic route by language; none unless the user chose it.
  std::function<std::optional<stt::ModelPlan>(const settings::Settings&, const std::vector<std::string>& recent,
                                              const std::optional<std::string>& hint)>
      plan_auto_route = {};
  // The engine value of a speech model; empty: the family cache's.
  std::function<std::shared_ptr<stt::local::LocalEngine>(const models::registry::CatalogModel&)> make_engine = {};
  std::function<pipeline::EffectiveSettings(const settings::Settings&)> effective_settings = {};
  // The local model thread's door, asked to load the clean-up's text model unless `ensure_text_model`
  // stands in.
  std::shared_ptr<llm::local::ModelDoor> local_model = std::make_shared<llm::local::ModelDoor>();
  std::function<std::expected<void, std::string>(const std::string& model_id)> ensure_text_model = {};
  // Starts warming the clean-up model of these settings (an Ollama model); never waits.
  std::function<void(const settings::Settings&)> warm_cleanup = {};
};

// Runs once, right after set-up.
void warm_local_model_at_launch(WarmupServices& svc);

// Sets the gate to not loading and wakes every waiter.
void release_warmup_gate(pipeline::WarmupGate& gate);

inline constexpr std::chrono::seconds kResidencyPeriod{60};

// One pass of the residency keeper over the local engines; the calm after memory pressure is
// measured on `clock`.
void residency_pass(stt::local::LocalEngines& engines, const core::Clock& clock);

// Sleeps a period, then runs a pass, for as long as `sleep` answers true (until quit).
using ResidencySleep = std::function<bool(std::chrono::seconds)>;
void keep_speech_model_resident(const std::shared_ptr<stt::local::LocalEngines>& engines, const ResidencySleep& sleep,
                                const core::Clock& clock);

}  // namespace vorbellix::commands
