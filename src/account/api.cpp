#include "account/api.hpp"

namespace vorbellix::account::api {

std::shared_ptr<const Client> client_for(core::Result<std::string> base) {
  return std::make_shared<const Client>(std::move(base));
}

}  // namespace vorbellix::account::api
