#include "hud/later.hpp"

namespace vorbellix::hud {

void refresh_bar_later(const platform::ShellRef& shell, const std::function<void(std::chrono::milliseconds)>& sleep,
                       const std::function<void(platform::Shell&)>& refresh) {
  sleep(kTestLookLength);
  if (const auto use = shell.lock()) refresh(*use);
}

}  // namespace vorbellix::hud
