/*
 * Applies a choice of speech provider: writes the given fields into the settings, empties the
 * engine slot if a provider was named, calls the services and returns a settings snapshot. The
 * settings lock ends before the engine lock is taken, so this code does not hold both.
 */
#include "stt/provider_choice.hpp"

#include "core/json.hpp"
#include "core/try.hpp"
#include "settings/running.hpp"

#include <array>
#include <utility>

namespace vorbellix::stt {

namespace {

constexpr std::array<std::string_view, 4> kLocalProviders{"local.auto", "local.whisper", "local.parakeet", "local.qwen"};

}  // namespace

bool is_local_speech_provider(std::string_view id) {
  for (auto p : kLocalProviders)
    if (p == id) return true;
  return false;
}

std::expected<settings::Settings, std::string> apply_provider_choice(core::Guarded<settings::Settings>& settings,
                                                                     core::Guarded<std::optional<local::SpeechEngineSlot>>& engine,
                                                                     const ProviderChoice& choice,
                                                                     const ProviderChoiceServices& services) {
  {
    auto g = VX_TRY_AS(settings.lock(), core::message_of);
    settings::Stt& stt = g->stt;
    if (choice.provider) stt.active_provider = *choice.provider;
    if (choice.fallback) {
      stt.fallback_provider = *choice.fallback;
      // Written even when the choice has no model, so that the old provider's model does not stay
      // beside the new fallback.
      stt.fallback_model = choice.fallback_model;
    }
    if (choice.fallback_on_error) stt.fallback_on_error = *choice.fallback_on_error;
  }
  if (choice.provider) {
    std::optional<local::SpeechEngineSlot> released;  // unloaded after the slot's lock is let go
    // If this lock fails, the unload is skipped but the settings change stands.
    if (auto g = engine.lock()) released = std::exchange(**g, std::nullopt);
    if (released && released->engine) local::unload_any(*released->engine);
    // A switch between local providers does not call release_local; a switch to any other provider
    // does, if the service is set.
    if (!is_local_speech_provider(*choice.provider) && services.release_local) services.release_local();
  }
  if (services.publish) services.publish();
  return settings::settings_snapshot(settings);
}

}  // namespace vorbellix::stt
