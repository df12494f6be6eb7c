#include "stt/registry.hpp"

#include <map>
#include <mutex>

#include "stt/cloud/deepgram.hpp"
#include "stt/cloud/elevenlabs.hpp"
#include "stt/cloud/openai.hpp"

namespace vorbellix::stt {

namespace {
std::mutex g_mutex;
std::map<std::string, EngineFactory, std::less<>>& factories() {
  static std::map<std::string, EngineFactory, std::less<>> f;
  return f;
}

// The cloud engines are built from their fixed configuration; each gets its own HTTP client.
std::unique_ptr<SttEngine> cloud_engine(std::string_view id) {
  if (id == "cloud.openai") return std::make_unique<cloud::OpenAiCompatEngine>(cloud::openai_config());
  if (id == "cloud.groq") return std::make_unique<cloud::OpenAiCompatEngine>(cloud::groq_config());
  if (id == "cloud.deepgram") return std::make_unique<cloud::DeepgramEngine>();
  if (id == "cloud.elevenlabs") return std::make_unique<cloud::ElevenLabsEngine>();
  return nullptr;
}
}  // namespace

std::unique_ptr<SttEngine> provider_registry(std::string_view id, const settings::Settings& settings) {
  if (auto engine = cloud_engine(id)) return engine;
  EngineFactory f;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = factories().find(id);
    if (it == factories().end()) return nullptr;
    f = it->second;
  }
  return f ? f(settings) : nullptr;
}

void register_provider(std::string id, EngineFactory factory) {
  std::lock_guard<std::mutex> l(g_mutex);
  factories()[std::move(id)] = std::move(factory);
}

void unregister_provider(std::string_view id) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (auto it = factories().find(id); it != factories().end()) factories().erase(it);
}

}  // namespace vorbellix::stt
