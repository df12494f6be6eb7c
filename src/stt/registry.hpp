#pragma once
// Builds the speech engine of a provider id. The cloud ids ("cloud.openai", "cloud.groq",
// "cloud.deepgram", "cloud.elevenlabs") are built in; other engines register a factory under their
// id. The registry hands out a fresh engine for each call.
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

// Adds (or replaces) the factory of a provider id.
void register_provider(std::string provider_id, EngineFactory factory);
void unregister_provider(std::string_view provider_id);

}  // namespace vorbellix::stt
