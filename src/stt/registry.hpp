#pragma once
// Builds the speech engine of a provider id, as the settings store it in `active_provider`:
//   "cloud.openai", "cloud.groq", "cloud.deepgram", "cloud.elevenlabs": a cloud engine with its fixed
//     configuration and a new HTTP client (keys are looked up at each request, never here);
//   "local.whisper", "local.parakeet", "local.qwen": the local dispatcher around the configured model
//     when it is a downloaded speech model, else the first downloaded one (these ids select no family);
//   "local.auto": the local dispatcher around the engine the model plan chooses for the first
//     effective language.
// Ids are compared byte for byte. Local engine values are shared through the family cache slots.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "stt/engine.hpp"

namespace vorbellix::stt {

using EngineFactory = std::function<std::unique_ptr<SttEngine>(const settings::Settings&)>;

// The engine for the provider id, or null when no engine is built for it.
std::unique_ptr<SttEngine> provider_registry(std::string_view provider_id, const settings::Settings& settings);

// The language "local.auto" routes for when the plan has no languages.
std::string_view default_language();

// Test engines under ids of their own; the built-in ids above always win.
void register_provider(std::string provider_id, EngineFactory factory);
void unregister_provider(std::string_view provider_id);

}  // namespace vorbellix::stt
