#include "llm/keys.hpp"

#include <array>

#include <fmt/format.h>

#include "account/profile_keychain.hpp"
#include "core/json.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "core/try.hpp"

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

KeychainError store_closed() { return KeychainError::access("the secret store is closed"); }

const KeyProvider* key_provider(std::string_view id) {
  for (const auto& row : kKeyProviders)
    if (row.id == id || (row.speech_provider && *row.speech_provider == id)) return &row;
  return nullptr;
}

std::string key_field_item_name(const KeyProvider& row, const ProviderField& field) {
  if (field.key == kApiKey) return std::string(row.id);
  return std::string(row.id) + "." + std::string(field.key);
}

std::expected<std::string, KeychainError> keychain_get_scoped(const account::Runtime& rt, const std::string& name,
                                                              const std::vector<std::string>& older) {
  const auto store = account::profile_keychain::store(rt);
  return secrets::keychain::get_migrating(*store, account::profile_keychain::scoped_name(rt, name), older);
}

std::expected<std::string, KeychainError> api_key_for(const account::Runtime& rt, std::string_view provider_id) {
  const std::string_view bare = bare_id(provider_id);
  const KeyProvider* row = key_provider(bare);
  if (!row) return std::unexpected(refused(provider_id));
  const std::string name(row->id);
  return keychain_get_scoped(rt, name, {name, std::string(kCloudPrefix) + name});
}

std::expected<std::string, KeychainError> api_key_for(const account::RuntimeSource& runtime, std::string_view provider_id) {
  const auto rt = runtime ? runtime() : nullptr;
  if (!rt) return std::unexpected(store_closed());
  return api_key_for(*rt, provider_id);
}

std::expected<std::string, KeychainError> key_field_value(const account::Runtime& rt, const KeyProvider& row,
                                                          const ProviderField& field) {
  if (field.key == kApiKey) return api_key_for(rt, row.id);
  const std::string name = key_field_item_name(row, field);
  return keychain_get_scoped(rt, name, {name});
}

namespace {

// Whether every required field of the row of `id` has a non-empty value; no runtime: none has.
bool configured(const account::Runtime* rt, std::string_view id) {
  const KeyProvider* row = key_provider(id);
  if (!row) return true;
  for (const auto& field : row->fields) {
    if (!field.required) continue;
    if (!rt) return false;
    auto value = key_field_value(*rt, *row, field);
    if (!value || value->empty()) return false;
  }
  return true;
}

}  // namespace

bool keys_configured(const account::Runtime& rt, std::string_view id) { return configured(&rt, id); }

bool keys_configured(const account::RuntimeSource& runtime, std::string_view id) {
  const auto rt = runtime ? runtime() : nullptr;
  return configured(rt.get(), id);
}

bool is_key_llm_provider(std::string_view id) {
  for (const auto& row : kKeyProviders)
    if (row.llm_provider && *row.llm_provider == id) return true;
  return false;
}

std::expected<void, KeychainError> delete_api_key(const account::Runtime& rt, std::string_view provider_id) {
  const KeyProvider* row = key_provider(bare_id(provider_id));
  if (!row) return std::unexpected(refused(provider_id));
  const std::string name(row->id);
  const std::string older = std::string(kCloudPrefix) + name;
  return account::profile_keychain::delete_scoped(rt, name, &older);
}

std::string mask_secret(std::string_view value) {
  constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";
  const std::size_t count = text::char_count(value);
  if (count < 16) return std::string(kBullets);
  std::size_t pos = value.size();
  for (int i = 0; i < 4; ++i) pos = text::prev_char_start(value, pos);
  return std::string(kBullets) + " " + std::string(value.substr(pos));
}

namespace {

using core::json::OrderedJson;

ProviderFieldError keychain_failure(const KeychainError& e) {
  return ProviderFieldError{ProviderFieldError::Kind::Keychain, e.message(), {}};
}

ProviderFieldError unknown_provider(std::string_view id) {
  return ProviderFieldError{ProviderFieldError::Kind::UnknownProvider, std::string(id), {}};
}

}  // namespace

std::string ProviderFieldError::message() const {
  switch (kind) {
    case Kind::UnknownProvider: return fmt::format("{} is not a provider this build knows", text);
    case Kind::Required: return fmt::format("{} is required", text);
    case Kind::Whitespace: return fmt::format("{} has a space or a line break in it — paste it again", text);
    case Kind::TooShort: return fmt::format("{} is too short to be a key", text);
    case Kind::UnknownField: return fmt::format("{} is not a field {} has", text, provider);
    case Kind::Keychain: break;
  }
  return text;
}

ProviderEntry provider_entry(const account::Runtime& rt, const KeyProvider& spec) {
  ProviderEntry entry{&spec, true, {}};
  for (const auto& field : spec.fields) {
    FieldState state{&field, false, std::nullopt};
    if (auto value = key_field_value(rt, spec, field); value && !value->empty()) {
      state.set = true;
      state.masked = mask_secret(*value);
    }
    if (field.required && !state.set) entry.added = false;
    entry.fields.push_back(std::move(state));
  }
  return entry;
}

OrderedJson ai_provider_list_json(const ProviderEntry& entry) {
  OrderedJson fields = OrderedJson::array();
  for (const auto& f : entry.fields) {
    OrderedJson o = OrderedJson::object();
    o["id"] = std::string(f.field->key);
    o["secret"] = f.field->secret;
    o["required"] = f.field->required;
    o["placeholder"] = std::string(f.field->placeholder);
    o["set"] = f.set;
    o["masked"] = f.masked ? OrderedJson(*f.masked) : OrderedJson(nullptr);
    fields.push_back(std::move(o));
  }
  OrderedJson o = OrderedJson::object();
  o["id"] = std::string(entry.spec->id);
  o["name"] = std::string(entry.spec->display_name);
  o["text"] = entry.spec->llm_provider.has_value();
  o["speech"] = entry.spec->speech_provider.has_value();
  o["added"] = entry.added;
  o["fields"] = std::move(fields);
  o["console_url"] = std::string(entry.spec->console_url);
  return o;
}

std::expected<void, ProviderFieldError> store_api_key(const account::Runtime& rt, std::string_view id,
                                                      std::string_view key) {
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return std::unexpected(keychain_failure(KeychainError::empty_key()));
  const KeyProvider* row = key_provider(bare_id(id));
  if (!row) return std::unexpected(unknown_provider(id));
  VX_TRY_AS(account::profile_keychain::set_scoped(rt, std::string(row->id), std::string(trimmed)), keychain_failure);
  return {};
}

std::expected<ProviderEntry, ProviderFieldError> save_provider_fields(const account::Runtime& rt, std::string_view id,
                                                                      const std::map<std::string, std::string>& fields) {
  using Kind = ProviderFieldError::Kind;
  const KeyProvider* row = key_provider(id);
  if (!row) return std::unexpected(unknown_provider(id));
  for (const auto& [key, value] : fields) {
    bool known = false;
    for (const auto& f : row->fields) known = known || f.key == key;
    if (!known) return std::unexpected(ProviderFieldError{Kind::UnknownField, key, std::string(row->display_name)});
  }
  std::vector<std::pair<const ProviderField*, std::string>> keep;
  for (const auto& field : row->fields) {
    const auto given = fields.find(std::string(field.key));
    const std::string_view value = given == fields.end() ? std::string_view() : text::trim(given->second);
    const std::string key(field.key);
    if (!value.empty()) {
      if (field.secret && text::contains_white_space(value))
        return std::unexpected(ProviderFieldError{Kind::Whitespace, key, {}});
      if (field.secret && text::char_count(value) < 16)
        return std::unexpected(ProviderFieldError{Kind::TooShort, key, {}});
      keep.emplace_back(&field, std::string(value));
    } else if (field.required) {
      auto stored = key_field_value(rt, *row, field);
      if (!stored || stored->empty()) return std::unexpected(ProviderFieldError{Kind::Required, key, {}});
    }
  }
  for (const auto& [field, value] : keep) {
    VX_TRY_AS(account::profile_keychain::set_scoped(rt, key_field_item_name(*row, *field), value), keychain_failure);
  }
  return provider_entry(rt, *row);
}

std::expected<void, ProviderFieldError> remove_provider_fields(const account::Runtime& rt, std::string_view id) {
  const KeyProvider* row = key_provider(id);
  if (!row) return std::unexpected(unknown_provider(id));
  for (const auto& field : row->fields) {
    std::expected<void, KeychainError> removed;
    if (field.key == kApiKey) {
      removed = delete_api_key(rt, row->id);
    } else {
      const std::string name = key_field_item_name(*row, field);
      removed = account::profile_keychain::delete_scoped(rt, name);
    }
    VX_TRY_AS(removed, keychain_failure);
  }
  return {};
}

}  // namespace vorbellix::llm
