#pragma once
// Keeping the clean-up model warm while the user speaks.
#include "settings/settings.hpp"

namespace vorbellix::pipeline::polish {

// With the clean-up on and the provider exactly "ollama", asks the Ollama server to keep
// `polish.model` loaded (a task of the runtime, never awaited); otherwise nothing.
void warm_model(const settings::Settings& settings);

}  // namespace vorbellix::pipeline::polish
