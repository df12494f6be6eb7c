#include "stt/registry.hpp"

#include <map>
#include <mutex>

namespace vorbellix::stt {

namespace {
std::mutex g_mutex;
std::map<std::string, EngineFactory, std::less<>>& factories() {
  static std::map<std::string, EngineFactory, std::less<>> f;
  return f;
}
}  // namespace

std::unique_ptr<SttEngine> provider_registry(std::string_view id, const settings::Settings& settings) {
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
