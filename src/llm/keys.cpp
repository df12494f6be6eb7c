#include "llm/keys.hpp"

#include <array>

namespace vorbellix::llm {

namespace {

using namespace std::string_view_literals;
using secrets::keychain::KeychainError;

constexpr std::string_view kCloudPrefix = "cloud.";

struct KeyProvider {
  std::string_view id;
  bool serves_speech;
};

constexpr std::array kKeyProviders{
    KeyProvider{"openai", true},     KeyProvider{"groq", true},     KeyProvider{"openrouter", false},
    KeyProvider{"anthropic", false}, KeyProvider{"gemini", false},  KeyProvider{"deepgram", true},
    KeyProvider{"elevenlabs", true},
};

}  // namespace

std::optional<std::string_view> key_provider(std::string_view id) {
  const bool speech_id = id.starts_with(kCloudPrefix);
  const std::string_view bare = speech_id ? id.substr(kCloudPrefix.size()) : id;
  for (const auto& p : kKeyProviders)
    if (p.id == bare && (!speech_id || p.serves_speech)) return p.id;
  return std::nullopt;
}

std::expected<std::string, KeychainError> api_key_for(std::string_view provider_id) {
  const bool dropped = provider_id.size() >= kCloudPrefix.size() && provider_id.starts_with(kCloudPrefix);
  const std::string bare(dropped ? provider_id.substr(kCloudPrefix.size()) : provider_id);
  if (key_provider(bare))
    return secrets::keychain::get_migrating(secrets::keychain::scoped_name(bare),
                                            {bare, std::string(kCloudPrefix) + bare});
  auto plain = secrets::keychain::get(bare);
  if (plain || plain.error().kind != KeychainError::Kind::NotFound) return plain;
  return secrets::keychain::get(dropped ? std::string(provider_id) : std::string(kCloudPrefix) + bare);
}

}  // namespace vorbellix::llm
