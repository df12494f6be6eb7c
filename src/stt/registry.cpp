/*
 * Turns a provider id into a speech engine. The order of lookup is fixed: cloud ids, then local
 * ids, then the factories registered at run time. A recognised local id ends the search even when
 * it yields no engine, while an id the cloud step does not know falls through to the later ones.
 * The factory map is shared state inside the speech engines, and its mutex covers lookup,
 * registration and removal.
 */
#include "stt/registry.hpp"

#include <map>
#include <mutex>

#include "models/registry.hpp"
#include "stt/cloud/deepgram.hpp"
#include "stt/cloud/elevenlabs.hpp"
#include "stt/cloud/openai.hpp"
#include "stt/language_engines.hpp"
#include "stt/local/dispatcher.hpp"
#include "stt/local/model_engines.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::stt {

namespace {

std::unique_ptr<SttEngine> cloud_engine(const account::RuntimeSource& keys, std::string_view id) {
  if (id == "cloud.openai") return std::make_unique<cloud::OpenAiCompatEngine>(keys, cloud::openai_config());
  if (id == "cloud.groq") return std::make_unique<cloud::OpenAiCompatEngine>(keys, cloud::groq_config());
  if (id == "cloud.deepgram") return std::make_unique<cloud::DeepgramEngine>(keys);
  if (id == "cloud.elevenlabs") return std::make_unique<cloud::ElevenLabsEngine>(keys);
  return nullptr;
}

std::unique_ptr<SttEngine> dispatcher(const std::shared_ptr<local::LocalEngines>& engines,
                                      std::shared_ptr<local::LocalEngine> engine) {
  // A missing engine stays null here, so the caller never gets a dispatcher with nothing behind
  // it.
  if (!engine) return nullptr;
  return std::make_unique<local::LocalDispatcher>(engines, std::move(engine));
}

std::unique_ptr<SttEngine> configured_local_engine(SpeechEngines& speech, const settings::Settings& settings) {
  const auto* model = models::registry::local_speech_model(settings.stt.active_model);
  if (model == nullptr) return nullptr;
  return dispatcher(speech.local, local::make_local_engine(speech.local->cache, *model));
}

std::unique_ptr<SttEngine> automatic_local_engine(SpeechEngines& speech, const settings::Settings& settings) {
  const ModelPlan plan = plan_models(speech, settings);
  // The view may point into plan.languages, so plan has to stay alive until the engine has been
  // chosen.
  const std::string_view language = plan.languages.empty() ? default_language() : std::string_view(plan.languages.front());
  return dispatcher(speech.local, engine_for_language_logged(plan, language));
}

}  // namespace

std::string_view default_language() { return "en"; }

std::unique_ptr<SttEngine> provider_registry(SpeechEngines& speech, std::string_view id,
                                             const settings::Settings& settings) {
  if (auto engine = cloud_engine(speech.keys, id)) return engine;
  if (id == "local.whisper" || id == "local.parakeet" || id == "local.qwen") return configured_local_engine(speech, settings);
  if (id == "local.auto") return automatic_local_engine(speech, settings);
  // The factory is copied out and called after the lock is released, so one that itself registers
  // or removes a provider does not deadlock on the mutex.
  EngineFactory f;
  {
    std::lock_guard<std::mutex> l(speech.providers.mutex);
    auto it = speech.providers.factories.find(id);
    if (it == speech.providers.factories.end()) return nullptr;
    f = it->second;
  }
  return f ? f(settings) : nullptr;
}

void register_provider(SpeechEngines& speech, std::string id, EngineFactory factory) {
  std::lock_guard<std::mutex> l(speech.providers.mutex);
  // A second registration under the same id replaces the first.
  speech.providers.factories[std::move(id)] = std::move(factory);
}

void unregister_provider(SpeechEngines& speech, std::string_view id) {
  std::lock_guard<std::mutex> l(speech.providers.mutex);
  // Removing an id that was not registered does nothing.
  if (auto it = speech.providers.factories.find(id); it != speech.providers.factories.end())
    speech.providers.factories.erase(it);
}

}  // namespace vorbellix::stt
