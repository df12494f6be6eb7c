#pragma once
// Provider API keys. They live only in the keychain, under the bare provider id ("openai"),
// profile-scoped; older items under the plain bare id or "cloud.<id>" move to the current name on
// first read. Every read goes to the keychain: nothing of a key stays in memory between calls.
//
// Item names come only from the key-provider table: an id outside it (or one carrying the "#" of a
// profile-scoped name) reads and deletes nothing, so no id can reach another profile's key or an
// item that is not a provider key.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/keychain.hpp"

namespace vorbellix::llm {

struct ProviderField {
  std::string_view key;
  std::string_view placeholder;
  bool secret = true;
  bool required = true;
};

struct KeyProvider {
  std::string_view id;
  std::string_view display_name;
  std::span<const ProviderField> fields;
  // The provider's page where the user creates API keys.
  std::string_view console_url;
  std::optional<std::string_view> llm_provider;
  std::optional<std::string_view> speech_provider;
};

// The seven rows in the order the provider settings list them.
std::span<const KeyProvider> key_providers();

// The row of a bare id, or of one of the four speech ids ("cloud.openai"); none for anything else.
const KeyProvider* key_provider(std::string_view id);

// The item name of a field: the row's id for "api_key", else "<id>.<field>".
std::string key_field_item_name(const KeyProvider& row, const ProviderField& field);

// The profile-scoped item, or the first of the older names found, moved under the scoped name.
std::expected<std::string, secrets::keychain::KeychainError> keychain_get_scoped(
    const std::string& name, const std::vector<std::string>& older);

// The stored API key of a provider ("cloud.openai" and "openai" read the same item): the key text,
// NotFound when none is stored (or the id is not a key provider), Access when the keychain refused.
std::expected<std::string, secrets::keychain::KeychainError> api_key_for(std::string_view provider_id);

// A field's stored value: the API key for "api_key", else the field's own scoped item.
std::expected<std::string, secrets::keychain::KeychainError> key_field_value(const KeyProvider& row,
                                                                              const ProviderField& field);

// Every required field has a non-empty stored value; true for an id without a row. A read that
// fails counts as missing.
bool keys_configured(std::string_view id);

// openai, groq, openrouter, anthropic, gemini.
bool is_key_llm_provider(std::string_view id);

// Deletes a table provider's key: the profile-scoped item, the plain item and "cloud.<id>"; items
// that do not exist are no error. An id outside the table touches nothing and answers NotFound.
std::expected<void, secrets::keychain::KeychainError> delete_api_key(std::string_view provider_id);

// How a stored secret is shown: "••••" for fewer than 16 characters, else "•••• " and its last four
// characters. The secret itself is never shown, logged or put in an error text.
std::string mask_secret(std::string_view value);

}  // namespace vorbellix::llm
