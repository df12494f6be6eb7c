#pragma once
// A temporary home with an in-memory keychain and no account profile, for the provider tests: the
// providers read their keys through `source()`, which hands out the runtime below.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "account/runtime_source.hpp"
#include "fakes/temp_home.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"

namespace vorbellix::llm::test {

class KeyStore {
 public:
  KeyStore() = default;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  bool put(const std::string& name, const std::string& value) {
    return store->write(std::string(secrets::keychain::kService), name, value).has_value();
  }
  bool remove(const std::string& name) { return store->remove(std::string(secrets::keychain::kService), name).has_value(); }
  account::RuntimeSource source() const {
    return [rt = runtime] { return rt; };
  }

  testing::TempHome home;
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
  // The runtime of the profile the files name when the case starts, with the store above.
  std::shared_ptr<account::Runtime> runtime =
      std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store);
};

inline nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

}  // namespace vorbellix::llm::test
