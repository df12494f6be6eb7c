#pragma once
// Keychain items that belong to a profile: while the running profile is scoped (profiles.json names
// it), each such item is stored as "<key>#<profile id>"; otherwise under the plain key.
//
// Every call takes the account runtime it works with: its secret store and the profile it runs as.
// The caller holds that runtime for the whole of its call, so a runtime replaced meanwhile cannot
// take the store away under a read.
#include <expected>
#include <memory>
#include <string>

#include "secrets/keychain.hpp"

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::account::profile_keychain {

using secrets::keychain::KeychainError;

// The runtime's secret store.
std::shared_ptr<secrets::SecretStore> store(const Runtime& rt);

// The key's name for the runtime's profile: "key#<profile id>" when scoped, else the key.
std::string scoped_name(const Runtime& rt, const std::string& key);
[[nodiscard]] std::expected<void, KeychainError> set_scoped(const Runtime& rt, const std::string& key,
                                                            const std::string& text);
[[nodiscard]] std::expected<void, KeychainError> delete_scoped(const Runtime& rt, const std::string& key,
                                                               const std::string* older = nullptr);
// get_migrating(scoped name, {key}): an unscoped item moves under the profile's name on first read.
[[nodiscard]] std::expected<std::string, KeychainError> get_scoped(const Runtime& rt, const std::string& key);

}  // namespace vorbellix::account::profile_keychain
