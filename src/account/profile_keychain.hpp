#pragma once
// Keychain items that belong to a profile: while the running profile is scoped (profiles.json names
// it), each such item is stored as "<key>#<profile id>"; otherwise under the plain key.
#include <expected>
#include <memory>
#include <string>

#include "secrets/keychain.hpp"

namespace vorbellix::account::profile_keychain {

using secrets::keychain::KeychainError;

// The secret store of this process: the installed runtime's. A caller holds it for the whole of its
// call, so a runtime replaced meanwhile cannot take the store away under a read.
std::shared_ptr<secrets::SecretStore> store();

// The key's name for the running profile: "key#<profile id>" when scoped, else the key.
std::string scoped_name(const std::string& key);
[[nodiscard]] std::expected<void, KeychainError> set_scoped(const std::string& key, const std::string& text);
[[nodiscard]] std::expected<void, KeychainError> delete_scoped(const std::string& key, const std::string* older = nullptr);
// get_migrating(scoped name, {key}): an unscoped item moves under the profile's name on first read.
[[nodiscard]] std::expected<std::string, KeychainError> get_scoped(const std::string& key);

}  // namespace vorbellix::account::profile_keychain
