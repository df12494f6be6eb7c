#pragma once
// The bar grows while the pointer is over it. Each call records the pointer's state, tells the
// bar's page ("hud://hover") and shows the hovered look at once; when the pointer leaves, the bar
// goes back 320 ms later unless a newer call came in the meantime. A card open on the bar takes
// precedence: the state is recorded and nothing else happens.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

inline constexpr std::chrono::milliseconds kHoverRestoreDelay{320};

// The delayed restores of the bar: one thread, started at the first restore, runs each restore at
// its instant; a restore asked for later replaces one still waiting, which changes nothing since
// only the newest generation may restore. Stopped and joined by `stop` or with its owner; a
// waiting restore is then dropped, and so is every later one.
class HoverRestore {
 public:
  HoverRestore() = default;
  HoverRestore(const HoverRestore&) = delete;
  HoverRestore& operator=(const HoverRestore&) = delete;
  ~HoverRestore();
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Waits for a restore that is running (unless called from it) and drops the one waiting.
  void stop();

 private:
  void run(std::stop_token stop);
  bool stopped_ = false;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> pending_;
  std::jthread thread_;
};

// May be called from any thread.
void start_hover_watch(platform::Shell& app, bool hovering);

}  // namespace vorbellix::pipeline
