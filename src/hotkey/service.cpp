#include "hotkey/service.hpp"

namespace vorbellix::hotkey {

std::expected<std::shared_ptr<CommandSender>, std::string> start_service(std::chrono::milliseconds limit) {
  (void)limit;
  return std::unexpected(std::string("this build has no keyboard capture"));
}

}  // namespace vorbellix::hotkey
