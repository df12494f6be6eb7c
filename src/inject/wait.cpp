/*
 * Pauses the calling thread, through the desktop's own sleep when it has one.
 */
#include "inject/internal/wait.hpp"

#include <thread>

namespace vorbellix::inject {

void wait_for(const platform::Desktop& desktop, std::chrono::milliseconds duration) {
  if (desktop.sleep) {
    desktop.sleep(duration);
    return;
  }
  // The deadline is fixed once, so an early wake-up sleeps only the remainder.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace vorbellix::inject
