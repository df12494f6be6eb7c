#pragma once
// The account service's client: every request of the account session and of sync goes through it,
// to the account service's base address from the settings.
#include <memory>
#include <string>

#include "core/error.hpp"

namespace vorbellix::account::api {

class Client {
 public:
  // The checked base address, or why the settings' address was refused (then no request is made).
  explicit Client(core::Result<std::string> base) : base_(std::move(base)) {}
  const core::Result<std::string>& base() const { return base_; }

 private:
  core::Result<std::string> base_;
};

// The client for a checked base address (see settings::account_service_base).
std::shared_ptr<const Client> client_for(core::Result<std::string> base);

}  // namespace vorbellix::account::api
