/*
 * Loads the local models a dictation will need at launch, then keeps the residency of speech
 * engines in order while the program runs. The launch step picks a speech engine from the language
 * route or the pipeline's slot, loads it while the warm-up gate is raised, and goes on to the
 * language classifier and the text model. The periodic pass works from the tier and primary engine
 * in the shared residency record, which the slot path here fills in. Load failures are logged and
 * do not stop the later steps.
 */
#include "commands/warmup.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "llm/local/model_thread.hpp"
#include "llm/ollama.hpp"
#include "core/runtime.hpp"
#include "models/languages.hpp"
#include "settings/running.hpp"
#include "stt/local/model_engines.hpp"
#include "stt/warmup.hpp"

namespace vorbellix::commands {

namespace {

namespace reg = models::registry;
using stt::local::Family;
using stt::local::LocalEngine;
using stt::local::ResidencyTier;

constexpr std::string_view kWarmupTarget = "vorbellix_lib::commands::warmup";
constexpr std::string_view kLocalTextProvider = "local.llama";
// One day, against ten minutes for the other tiers.
constexpr std::chrono::seconds kIdleLimitHigh{86'400};
constexpr std::chrono::seconds kIdleLimitOther{600};
// Memory is calm once this many whole seconds have passed since the last pressure notice.
constexpr std::int64_t kCalmSeconds = 599;

// The family travels with the engine because making room and recording the residency both need it.
// The shared pointer keeps the engine alive once the slot's lock is gone.
struct Picked {
  Family family = Family::Whisper;
  std::shared_ptr<LocalEngine> engine;
};

// The engine in the pipeline's slot; else the engine of the chosen speech model, or of the first
// downloaded one when the choice cannot load, put into the slot. Recorded as the residency primary.
std::optional<Picked> slot_engine(WarmupServices& svc, const settings::Settings& s) {
  std::optional<Picked> picked;
  {
    auto g = svc.engine.lock();
    // Without the lock nothing is picked, and the recorded primary stays as it was.
    if (!g) return std::nullopt;
    if (**g && (**g)->engine) {
      picked = Picked{(**g)->engine->family(), (**g)->engine};
    } else if (const reg::CatalogModel* model = reg::local_speech_model(s.stt.active_model)) {
      auto engine = svc.make_engine ? svc.make_engine(*model) : stt::local::make_local_engine(svc.speech.local->cache, *model);
      // A failed creation leaves the slot as it was instead of filling it with a null engine.
      if (engine) {
        **g = stt::local::SpeechEngineSlot{engine};
        picked = Picked{engine->family(), engine};
      }
    }
  }
  // Runs after the slot's lock is released, for a found engine as well as a new one.
  if (picked) {
    const auto bytes = svc.memory_bytes ? svc.memory_bytes() : reg::installed_memory();
    stt::local::set_residency(*svc.speech.local, stt::residency_tier(reg::memory_class(bytes)), picked->family,
                              picked->engine);
  }
  return picked;
}

// Frees room under the tier, then loads the engine; the load's error text on failure.
std::expected<void, std::string> load_engine(stt::local::LocalEngines& engines, Family family, LocalEngine& engine) {
  // Has to come first, so that room is freed before the new model takes memory.
  stt::local::make_room(engines, family, engine);
  VX_TRY_AS(engine.load(), core::message_of);
  return {};
}

std::expected<void, std::string> ensure_local_text_model(llm::local::ModelDoor& door, const std::string& model_id) {
  VX_TRY_AS(llm::local::ensure_model(door, model_id), core::message_of);
  return {};
}

}  // namespace

// The state changes under the mutex so that a waiter between its check and its sleep cannot miss
// it; notifying after the unlock spares woken threads an immediate wait for it.
void release_warmup_gate(pipeline::WarmupGate& gate) {
  {
    std::lock_guard lock(gate.m);
    gate.state = 0;
  }
  gate.changed.notify_all();
}

void warm_local_model_at_launch(WarmupServices& svc) {
  const settings::Settings s = settings::settings_snapshot(svc.settings);
  const std::vector<std::string> recent = svc.recent_languages ? svc.recent_languages() : std::vector<std::string>{};
  const std::optional<std::string> hint = svc.language_hint ? svc.language_hint() : std::nullopt;
  const std::optional<stt::ModelPlan> route = svc.plan_auto_route
                                                  ? svc.plan_auto_route(s, recent, hint)
                                                  : pipeline::plan_auto_route(svc.speech, s, recent, hint);

  std::optional<Picked> picked;
  // With a route the slot is neither read nor filled, and a route without a usable model loads no
  // speech engine.
  if (route) {
    if (auto primary = stt::model_for_languages(*route)) picked = Picked{primary->family, primary->engine};
  } else {
    picked = slot_engine(svc, s);
  }

  if (picked && picked->engine) {
    {
      std::lock_guard lock(svc.gate.m);
      svc.gate.state = 1;
    }
    const auto started = svc.clock.steady();
    auto loaded = load_engine(*svc.speech.local, picked->family, *picked->engine);
    if (loaded)
      core::log::info(kWarmupTarget, "{} warmed at launch in {} ms", stt::local::family_name(picked->family), stt::elapsed_ms_since(started, svc.clock.steady()));
    else
      core::log::info(kWarmupTarget, "model not warmed at launch: {}", loaded.error());
    // Reached after a failed load too, so waiters are not held by a model that never came.
    release_warmup_gate(svc.gate);
  }

  if (route) stt::warm_language_classifier(route->langid);

  // Taken again because the load above can last long enough for the settings to change meanwhile.
  const settings::Settings fresh = settings::settings_snapshot(svc.settings);
  const pipeline::EffectiveSettings effective =
      svc.effective_settings ? svc.effective_settings(fresh) : pipeline::effective_settings(svc.speech.keys, fresh);
  for (const auto& substitution : effective.substitutions)
    core::log::info(kWarmupTarget, "{} — the saved choice is kept", pipeline::fallback_notice(substitution));

  // Refers into effective, so the provider tested below is the one left after substitutions, not
  // necessarily the saved one.
  const settings::Polish& polish = effective.settings.polish;
  if (polish.enabled && polish.provider == kLocalTextProvider) {
    const auto started = svc.clock.steady();
    const auto ensured =
        svc.ensure_text_model ? svc.ensure_text_model(polish.model) : ensure_local_text_model(*svc.local_model, polish.model);
    if (ensured)
      core::log::info(kWarmupTarget, "local text model requested at launch in {} ms", stt::elapsed_ms_since(started, svc.clock.steady()));
    else
      core::log::info(kWarmupTarget, "local text model not warmed at launch: {}", ensured.error());
  }

  // A supplied warm_cleanup replaces the Ollama keep-warm entirely and decides for itself, even
  // with polish disabled.
  if (svc.warm_cleanup) {
    svc.warm_cleanup(effective.settings);
  } else if (polish.enabled && polish.provider == llm::ollama::kProviderId) {
    llm::ollama::start_keep_warm(core::Runtime::global(), polish.model);
  }
}

void residency_pass(stt::local::LocalEngines& engines, const core::Clock& clock) {
  std::optional<ResidencyTier> tier;
  std::optional<Family> primary;
  std::shared_ptr<LocalEngine> resident;
  std::optional<std::chrono::steady_clock::time_point> last_pressure;
  {
    // Copies the record and lets go of the lock, so that a slow load below does not block others.
    auto g = engines.residency.lock_ignoring_poison();
    tier = g->tier;
    primary = g->primary;
    resident = g->resident;
    last_pressure = g->last_pressure;
  }
  // No tier has been recorded yet, so there is no limit to apply.
  if (!tier) return;
  const auto limit = *tier == ResidencyTier::High ? kIdleLimitHigh : kIdleLimitOther;

  const auto listed = stt::local::loaded_engines_except(engines, std::nullopt);
  std::vector<Family> idle;
  // Without a primary the family comparison is true for each engine, so none is spared on that
  // ground.
  for (const auto& e : listed)
    if (!e.busy && e.idle >= limit && e.family != primary) idle.push_back(e.family);
  stt::local::log_unloads(idle, listed, "idle");

  // Listed afresh, since the room check must count what is loaded now.
  const auto still = stt::local::loaded_engines_except(engines, std::nullopt);
  // Whole seconds are cut off, not rounded: 599.9 seconds is not yet calm, 600 is.
  const bool calm =
      !last_pressure ||
      std::chrono::duration_cast<std::chrono::seconds>(clock.steady() - *last_pressure).count() > kCalmSeconds;
  const bool primary_loaded =
      primary && std::any_of(still.begin(), still.end(), [&](const auto& e) { return e.family == *primary; });
  // A tier of value 0 has room for one engine, so the primary returns only when nothing else is
  // loaded.
  const std::size_t room = static_cast<std::size_t>(*tier) + 1;
  if (primary && resident && !primary_loaded && calm && still.size() < room) {
    core::log::info(kWarmupTarget, "residency: {} loads again as primary", stt::local::family_name(*primary));
    if (auto loaded = load_engine(engines, *primary, *resident); !loaded)
      core::log::info(kWarmupTarget, "residency: the primary did not load: {}", loaded.error());
  }
}

// Sleeps before the first pass and ends when sleep returns false. Passes run one after another, so
// a slow reload delays the next.
void keep_speech_model_resident(const std::shared_ptr<stt::local::LocalEngines>& engines, const ResidencySleep& sleep,
                                const core::Clock& clock) {
  while (sleep(kResidencyPeriod)) residency_pass(*engines, clock);
}

}  // namespace vorbellix::commands
