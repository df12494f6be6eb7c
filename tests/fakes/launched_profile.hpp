#pragma once
// What a launch makes before anything reads profile data: the account runtime of the profile the
// files name when it is made. A test whose code reaches the running profile (the profile's
// Keychain names, the account commands) holds one, declared after its temporary home, and hands
// `runtime()` to the state it builds. A test that reads or writes secrets hands it the store they
// live in.
#include <memory>

#include "account/runtime.hpp"

namespace vorbellix::testing {

class LaunchedProfile {
 public:
  explicit LaunchedProfile(
      std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::SecretServiceStore>())
      : runtime_(std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), std::move(secrets))) {}
  LaunchedProfile(const LaunchedProfile&) = delete;
  LaunchedProfile& operator=(const LaunchedProfile&) = delete;

  // The runtime the launch hands to the application's state.
  const std::shared_ptr<account::Runtime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<account::Runtime> runtime_;
};

}  // namespace vorbellix::testing
