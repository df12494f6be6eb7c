#pragma once
// What a launch installs before anything reads profile data: the account runtime of the profile
// the files name when it is made. A test whose code reaches the running profile (the profile's
// Keychain names, the account commands) holds one, declared after its temporary home; it is
// uninstalled when it goes, so the next case starts with none. A test that reads or writes secrets
// hands it the store they live in.
#include <memory>

#include "account/runtime.hpp"

namespace vorbellix::testing {

class LaunchedProfile {
 public:
  explicit LaunchedProfile(
      std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::SecretServiceStore>()) {
    account::install_runtime(
        std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), std::move(secrets)));
  }
  ~LaunchedProfile() { account::install_runtime(nullptr); }
  LaunchedProfile(const LaunchedProfile&) = delete;
  LaunchedProfile& operator=(const LaunchedProfile&) = delete;
};

}  // namespace vorbellix::testing
