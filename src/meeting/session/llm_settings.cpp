/*
 * Chooses the provider and model for a notetaker request by overwriting the polish pair in a copy
 * of the settings; the caller's settings stay untouched.
 */
#include "meeting/session/llm_settings.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

namespace vorbellix::meeting::session {

settings::Settings notetaker_llm_settings(const settings::Settings& settings, bool assistant,
                                          const std::function<bool(std::string_view provider)>& provider_ready) {
  settings::Settings copy = settings;
  const auto& n = settings.notetaker;
  const auto& provider = assistant ? n.assistant_provider : n.summary_provider;
  const auto& model = assistant ? n.assistant_model : n.summary_model;
  // Provider and model count only as a pair: with one of them missing, the clean-up pair stays
  // whole.
  if (!provider || !model) return copy;
  // An empty provider_ready skips the check and the provider counts as ready.
  if (provider_ready && !provider_ready(*provider)) {
    core::log::info("vorbellix_lib::meeting", "{} has no API key or is signed out; the Notetaker uses the AI cleanup model",
                    *provider);
    return copy;
  }
  copy.polish.provider = *provider;
  copy.polish.model = *model;
  return copy;
}

}  // namespace vorbellix::meeting::session
