#include "account/profile_keychain.hpp"

#include "account/profiles.hpp"
#include "account/runtime.hpp"

namespace vorbellix::account::profile_keychain {

namespace keychain = secrets::keychain;

std::shared_ptr<secrets::SecretStore> store() { return runtime().secrets; }

std::string scoped_name(const std::string& key) {
  const auto& p = profiles::running_profile();
  return p.scoped ? key + "#" + p.id : key;
}

std::expected<void, KeychainError> set_scoped(const std::string& key, const std::string& text) {
  const auto held = store();
  return keychain::set(*held, scoped_name(key), text);
}

std::expected<void, KeychainError> delete_scoped(const std::string& key, const std::string* older) {
  const auto held = store();
  if (profiles::running_profile().scoped)
    if (auto r = keychain::del(*held, scoped_name(key)); !r) return r;
  if (auto r = keychain::del(*held, key); !r) return r;
  if (older)
    if (auto r = keychain::del(*held, *older); !r) return r;
  return {};
}

std::expected<std::string, KeychainError> get_scoped(const std::string& key) {
  const std::string name = scoped_name(key);
  const auto held = store();
  if (name == key) return keychain::get(*held, key);
  return keychain::get_migrating(*held, name, {key});
}

}  // namespace vorbellix::account::profile_keychain
