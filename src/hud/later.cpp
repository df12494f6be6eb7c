/*
 * Blocks its caller for the sleep and takes the shell only afterwards, so the wait itself holds no
 * lock on it.
 */
#include "hud/later.hpp"

namespace vorbellix::hud {

void refresh_bar_later(const platform::ShellRef& shell, const std::function<bool(std::chrono::milliseconds)>& sleep,
                       const std::function<void(platform::Shell&)>& refresh) {
  if (!sleep(kTestLookLength)) return;
  if (const auto use = shell.lock()) refresh(*use);
}

}  // namespace vorbellix::hud
