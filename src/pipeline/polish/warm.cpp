/*
 * Starts keeping the clean-up model warm in Ollama on the global runtime; any other provider, or
 * polishing switched off, does nothing.
 */
#include "pipeline/internal/polish/warm.hpp"

#include "core/runtime.hpp"
#include "llm/ollama.hpp"

namespace vorbellix::pipeline::polish {

void warm_model(const settings::Settings& settings) {
  if (!settings.polish.enabled || settings.polish.provider != "ollama") return;
  llm::ollama::start_keep_warm(core::Runtime::global(), settings.polish.model);
}

}  // namespace vorbellix::pipeline::polish
