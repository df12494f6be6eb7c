#pragma once
// Builds the speech engine of a provider id, as the settings store it in `active_provider`:
//   "cloud.openai", "cloud.groq", "cloud.deepgram", "cloud.elevenlabs": a cloud engine with its fixed
//     configuration and a new HTTP client (keys are looked up at each request, never here, with the
//     runtime the speech engines' `keys` hands out then);
//   "local.whisper", "local.parakeet", "local.qwen": the local dispatcher around the configured model
//     when it is a downloaded speech model, else the first downloaded one (these ids select no family);
//   "local.auto": the local dispatcher around the engine the model plan chooses for the first
//     effective language.
// Ids are compared byte for byte. Local engine values are shared through the family cache slots of
// the speech engines given.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "stt/engine.hpp"
#include "stt/speech_engines.hpp"

namespace vorbellix::stt {

// The engine for the provider id, or null when no engine is built for it.
std::unique_ptr<SttEngine> provider_registry(SpeechEngines& speech, std::string_view provider_id,
                                             const settings::Settings& settings);

// The language "local.auto" routes for when the plan has no languages.
std::string_view default_language();

// Test engines under ids of their own; the built-in ids above always win.
void register_provider(SpeechEngines& speech, std::string provider_id, EngineFactory factory);
void unregister_provider(SpeechEngines& speech, std::string_view provider_id);

}  // namespace vorbellix::stt
