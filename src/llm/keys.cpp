#include "llm/keys.hpp"

#include <array>

#include "dictionary/text.hpp"

namespace vorbellix::llm {

namespace {

using namespace std::string_view_literals;
using secrets::keychain::KeychainError;

constexpr std::string_view kCloudPrefix = "cloud.";
constexpr std::string_view kApiKey = "api_key";

constexpr std::array kOpenAiFields{ProviderField{kApiKey, "sk-…"}};
constexpr std::array kGroqFields{ProviderField{kApiKey, "gsk_…"}};
constexpr std::array kOpenRouterFields{ProviderField{kApiKey, "sk-or-…"}};
constexpr std::array kAnthropicFields{ProviderField{kApiKey, "sk-ant-…"}};
constexpr std::array kGeminiFields{ProviderField{kApiKey, "AIza…"}};
constexpr std::array kDeepgramFields{ProviderField{kApiKey, ""}};
constexpr std::array kElevenLabsFields{ProviderField{kApiKey, "sk_…"}};

const std::array kKeyProviders{
    KeyProvider{"openai", "OpenAI", kOpenAiFields, "https://platform.openai.com/api-keys", "openai"sv, "cloud.openai"sv},
    KeyProvider{"groq", "Groq", kGroqFields, "https://console.groq.com/keys", "groq"sv, "cloud.groq"sv},
    KeyProvider{"openrouter", "OpenRouter", kOpenRouterFields, "https://openrouter.ai/keys", "openrouter"sv, std::nullopt},
    KeyProvider{"anthropic", "Anthropic", kAnthropicFields, "https://console.anthropic.com/settings/keys", "anthropic"sv,
                std::nullopt},
    KeyProvider{"gemini", "Gemini", kGeminiFields, "https://aistudio.google.com/apikey", "gemini"sv, std::nullopt},
    KeyProvider{"deepgram", "Deepgram", kDeepgramFields, "https://console.deepgram.com", std::nullopt, "cloud.deepgram"sv},
    KeyProvider{"elevenlabs", "ElevenLabs", kElevenLabsFields, "https://elevenlabs.io/app/settings/api-keys", std::nullopt,
                "cloud.elevenlabs"sv},
};

// The bare id of a provider id: a leading "cloud." dropped, nothing else changed.
std::string_view bare_id(std::string_view id) {
  return id.starts_with(kCloudPrefix) ? id.substr(kCloudPrefix.size()) : id;
}

KeychainError refused(std::string_view id) { return KeychainError::not_found(std::string(id)); }

}  // namespace

std::span<const KeyProvider> key_providers() { return kKeyProviders; }

const KeyProvider* key_provider(std::string_view id) {
  for (const auto& row : kKeyProviders)
    if (row.id == id || (row.speech_provider && *row.speech_provider == id)) return &row;
  return nullptr;
}

std::string key_field_item_name(const KeyProvider& row, const ProviderField& field) {
  if (field.key == kApiKey) return std::string(row.id);
  return std::string(row.id) + "." + std::string(field.key);
}

std::expected<std::string, KeychainError> keychain_get_scoped(const std::string& name,
                                                              const std::vector<std::string>& older) {
  return secrets::keychain::get_migrating(secrets::keychain::scoped_name(name), older);
}

std::expected<std::string, KeychainError> api_key_for(std::string_view provider_id) {
  const std::string_view bare = bare_id(provider_id);
  const KeyProvider* row = key_provider(bare);
  if (!row) return std::unexpected(refused(provider_id));
  const std::string name(row->id);
  return keychain_get_scoped(name, {name, std::string(kCloudPrefix) + name});
}

std::expected<std::string, KeychainError> key_field_value(const KeyProvider& row, const ProviderField& field) {
  if (field.key == kApiKey) return api_key_for(row.id);
  const std::string name = key_field_item_name(row, field);
  return keychain_get_scoped(name, {name});
}

bool keys_configured(std::string_view id) {
  const KeyProvider* row = key_provider(id);
  if (!row) return true;
  for (const auto& field : row->fields) {
    if (!field.required) continue;
    auto value = key_field_value(*row, field);
    if (!value || value->empty()) return false;
  }
  return true;
}

bool is_key_llm_provider(std::string_view id) {
  for (const auto& row : kKeyProviders)
    if (row.llm_provider && *row.llm_provider == id) return true;
  return false;
}

std::expected<void, KeychainError> delete_api_key(std::string_view provider_id) {
  const KeyProvider* row = key_provider(bare_id(provider_id));
  if (!row) return std::unexpected(refused(provider_id));
  const std::string name(row->id);
  const std::string older = std::string(kCloudPrefix) + name;
  return secrets::keychain::delete_scoped(name, &older);
}

std::string mask_secret(std::string_view value) {
  constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";
  const std::size_t count = dictionary::char_count(value);
  if (count < 16) return std::string(kBullets);
  std::size_t pos = value.size();
  for (int i = 0; i < 4; ++i) pos = dictionary::prev_char_start(value, pos);
  return std::string(kBullets) + " " + std::string(value.substr(pos));
}

}  // namespace vorbellix::llm
