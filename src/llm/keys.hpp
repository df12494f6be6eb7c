#pragma once
// Provider API keys. They live only in the keychain, under the bare provider id ("openai"),
// profile-scoped; older items under the plain bare id or "cloud.<id>" move to the current name on
// first read. Every read goes to the keychain: nothing of a key stays in memory between calls.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/keychain.hpp"

namespace vorbellix::llm {

// The provider of the key table with this id: the seven bare ids, and for the four that also serve
// speech the "cloud." ids. Answers the bare id, or none.
std::optional<std::string_view> key_provider(std::string_view id);

// The stored API key of a provider ("cloud.openai" and "openai" read the same item): the key text,
// NotFound when none is stored, Access when the keychain refused the read.
std::expected<std::string, secrets::keychain::KeychainError> api_key_for(std::string_view provider_id);

}  // namespace vorbellix::llm
