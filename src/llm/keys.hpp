#pragma once
// Provider API keys. They live only in the keychain, under the bare provider id ("openai"),
// profile-scoped; older items under the plain bare id or "cloud.<id>" move to the current name on
// first read. Every read goes to the keychain: nothing of a key stays in memory between calls.
//
// Item names come only from the key-provider table: an id outside it (or one carrying the "#" of a
// profile-scoped name) reads and deletes nothing, so no id can reach another profile's key or an
// item that is not a provider key.
//
// Every read and write takes the account runtime it works with (its secret store and the profile
// it runs as); the caller holds it for the whole of the call. Where a caller reads through a
// `account::RuntimeSource`, a source that hands out none makes the store count as closed: reads fail
// with Access and nothing is written.
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/runtime_source.hpp"
#include "core/json_fwd.hpp"
#include "secrets/keychain.hpp"

namespace vorbellix::account {
struct Runtime;
}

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
[[nodiscard]] std::expected<std::string, secrets::keychain::KeychainError> keychain_get_scoped(
    const account::Runtime& rt, const std::string& name, const std::vector<std::string>& older);

// The stored API key of a provider ("cloud.openai" and "openai" read the same item): the key text,
// NotFound when none is stored (or the id is not a key provider), Access when the keychain refused.
[[nodiscard]] std::expected<std::string, secrets::keychain::KeychainError> api_key_for(const account::Runtime& rt,
                                                                                     std::string_view provider_id);
// The same with the runtime `runtime` hands out now; none: Access, the store is closed.
[[nodiscard]] std::expected<std::string, secrets::keychain::KeychainError> api_key_for(
    const account::RuntimeSource& runtime, std::string_view provider_id);

// A field's stored value: the API key for "api_key", else the field's own scoped item.
[[nodiscard]] std::expected<std::string, secrets::keychain::KeychainError> key_field_value(const account::Runtime& rt,
                                                                                         const KeyProvider& row,
                                                                                         const ProviderField& field);

// Every required field has a non-empty stored value; true for an id without a row. A read that
// fails counts as missing.
bool keys_configured(const account::Runtime& rt, std::string_view id);
// The same with the runtime `runtime` hands out now; with none every key counts as missing.
bool keys_configured(const account::RuntimeSource& runtime, std::string_view id);

// openai, groq, openrouter, anthropic, gemini.
bool is_key_llm_provider(std::string_view id);

// What a key read or write answers when there is no runtime: Access, the secret store is closed.
secrets::keychain::KeychainError store_closed();

// Deletes a table provider's key: the profile-scoped item, the plain item and "cloud.<id>"; items
// that do not exist are no error. An id outside the table touches nothing and answers NotFound.
[[nodiscard]] std::expected<void, secrets::keychain::KeychainError> delete_api_key(const account::Runtime& rt,
                                                                                  std::string_view provider_id);

// How a stored secret is shown: "••••" for fewer than 16 characters, else "•••• " and its last four
// characters. The secret itself is never shown, logged or put in an error text.
std::string mask_secret(std::string_view value);

// One field of a provider as the settings screen shows it: `set` when a non-empty value is
// stored (a read that fails counts as nothing stored), `masked` its shown form.
struct FieldState {
  const ProviderField* field = nullptr;
  bool set = false;
  std::optional<std::string> masked;
};

struct ProviderEntry {
  const KeyProvider* spec = nullptr;
  // Every required field is set.
  bool added = false;
  std::vector<FieldState> fields;
};

// The entry of a row, read from the keychain now.
ProviderEntry provider_entry(const account::Runtime& rt, const KeyProvider& spec);
// {"id", "name", "text", "speech", "added", "fields", "console_url"}; each field {"id", "secret",
// "required", "placeholder", "set", "masked"}.
core::json::OrderedJson ai_provider_list_json(const ProviderEntry& entry);

struct ProviderFieldError {
  enum class Kind { UnknownProvider, Required, Whitespace, TooShort, UnknownField, Keychain };
  Kind kind;
  // The provider id, the field id, or the keychain's message.
  std::string text;
  // The provider's name (UnknownField).
  std::string provider;
  std::string message() const;
};

// Stores the given fields of the row of `id` (no "cloud." dropped) after checking every one:
// unknown fields, secrets with white space inside or under 16 characters, required fields left
// empty with nothing stored. Nothing is stored unless every check passes; a keychain failure
// ends the stores, and values stored before it stay.
[[nodiscard]] std::expected<ProviderEntry, ProviderFieldError> save_provider_fields(
    const account::Runtime& rt, std::string_view id, const std::map<std::string, std::string>& fields);
// Deletes every field of the row of `id`; items that do not exist are no error.
[[nodiscard]] std::expected<void, ProviderFieldError> remove_provider_fields(const account::Runtime& rt, std::string_view id);
// Stores a key (trimmed, not empty) for a table provider, "cloud." dropped first.
[[nodiscard]] std::expected<void, ProviderFieldError> store_api_key(const account::Runtime& rt, std::string_view id,
                                                                     std::string_view key);

}  // namespace vorbellix::llm
