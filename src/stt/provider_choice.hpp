#pragma once
// The user's choice of speech provider and fall-back: written into the speech settings, the
// engines the new choice no longer needs let go, the settings published.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "settings/settings.hpp"
#include "stt/local/engine_cache.hpp"

namespace vorbellix::stt {

// Each choice is optional: an absent one leaves its setting as it is. The fall-back model is
// written only together with the fall-back (absent then clears it).
struct ProviderChoice {
  std::optional<std::string> provider;
  std::optional<std::string> fallback;
  std::optional<std::string> fallback_model;
  std::optional<bool> fallback_on_error;
};

// "local.auto", "local.whisper", "local.parakeet", "local.qwen".
bool is_local_speech_provider(std::string_view id);

struct ProviderChoiceServices {
  // Saves, records for sync and announces the settings.
  std::function<void()> publish;
  // Unloads the cached local engines of every family; none: nothing is unloaded.
  std::function<void()> release_local;
};

// The settings as they now stand, or "settings lock poisoned" with nothing changed. The settings
// lock and the engine slot's lock are taken one after the other, never together.
[[nodiscard]] std::expected<settings::Settings, std::string> apply_provider_choice(core::Guarded<settings::Settings>& settings,
                                                                                   core::Guarded<std::optional<local::SpeechEngineSlot>>& engine,
                                                                                   const ProviderChoice& choice,
                                                                                   const ProviderChoiceServices& services);

}  // namespace vorbellix::stt
