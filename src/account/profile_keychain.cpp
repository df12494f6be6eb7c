/*
 * Reads, writes and deletes keychain items under a name that depends on whether the running
 * profile is scoped, so two scoped profiles do not share an item. Every call goes through
 * scoped_name and the runtime's secret store.
 */
#include "account/profile_keychain.hpp"

#include "account/profiles.hpp"
#include "account/runtime.hpp"

namespace vorbellix::account::profile_keychain {

namespace keychain = secrets::keychain;

std::shared_ptr<secrets::SecretStore> store(const Runtime& rt) { return rt.secrets; }

std::string scoped_name(const Runtime& rt, const std::string& key) {
  const auto& p = rt.profile;
  return p.scoped ? key + "#" + p.id : key;
}

std::expected<void, KeychainError> set_scoped(const Runtime& rt, const std::string& key, const std::string& text) {
  const auto held = store(rt);
  return keychain::set(*held, scoped_name(rt, key), text);
}

// The plain item has to go as well, or the next get_scoped would find it and move it back under
// the scoped name. The first failure ends the call and leaves the later names untouched.
std::expected<void, KeychainError> delete_scoped(const Runtime& rt, const std::string& key, const std::string* older) {
  const auto held = store(rt);
  if (rt.profile.scoped)
    if (auto r = keychain::del(*held, scoped_name(rt, key)); !r) return r;
  if (auto r = keychain::del(*held, key); !r) return r;
  if (older)
    if (auto r = keychain::del(*held, *older); !r) return r;
  return {};
}

std::expected<std::string, KeychainError> get_scoped(const Runtime& rt, const std::string& key) {
  const std::string name = scoped_name(rt, key);
  const auto held = store(rt);
  if (name == key) return keychain::get(*held, key);
  return keychain::get_migrating(*held, name, {key});
}

}  // namespace vorbellix::account::profile_keychain
