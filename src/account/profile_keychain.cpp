#include "account/profile_keychain.hpp"

#include "account/profiles.hpp"

namespace vorbellix::account::profile_keychain {

namespace keychain = secrets::keychain;

std::string scoped_name(const std::string& key) {
  const auto& p = profiles::running_profile();
  return p.scoped ? key + "#" + p.id : key;
}

std::expected<void, KeychainError> set_scoped(const std::string& key, const std::string& text) {
  return keychain::set(scoped_name(key), text);
}

std::expected<void, KeychainError> delete_scoped(const std::string& key, const std::string* older) {
  if (profiles::running_profile().scoped)
    if (auto r = keychain::del(scoped_name(key)); !r) return r;
  if (auto r = keychain::del(key); !r) return r;
  if (older)
    if (auto r = keychain::del(*older); !r) return r;
  return {};
}

std::expected<std::string, KeychainError> get_scoped(const std::string& key) {
  const std::string name = scoped_name(key);
  if (name == key) return keychain::get(key);
  return keychain::get_migrating(name, {key});
}

}  // namespace vorbellix::account::profile_keychain
