#pragma once
// The hotkey service: the rest of the system's handle on the hotkey thread, the sending end of its
// command channel. The application keeps it while the service runs; dropping it shuts the hotkey
// thread down, which stops the keyboard tap.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/threads.hpp"
#include "hotkey/action.hpp"
#include "hotkey/channel.hpp"
#include "hotkey/tap.hpp"
#include "platform/key_tap.hpp"

namespace vorbellix::hotkey {

class HotkeyService {
 public:
  explicit HotkeyService(Sender<HotkeyCommand> commands, std::thread thread = {});
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;
  // Sends Shutdown, drops the sender and waits for the hotkey thread to end.
  ~HotkeyService();

  // False when the hotkey thread has gone.
  bool send(HotkeyCommand command) const { return commands_.send(std::move(command)); }

 private:
  Sender<HotkeyCommand> commands_;
  std::thread thread_;
};

struct ServiceOptions {
  std::shared_ptr<platform::KeyTapSource> source;
  std::shared_ptr<ActionSink> sink;
  std::chrono::nanoseconds hold_threshold{std::chrono::milliseconds(120)};
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
};

// Starts the hotkey thread with its keyboard tap and waits up to `limit` for its one start report:
// the service, or the reason it did not come up (the thread's error text, or "the tap did not
// start within 5s" — the limit in whole seconds — when no report came in time). A thread still
// starting at the limit ends by itself once its tap has opened; `keeper` waits for it.
[[nodiscard]] std::expected<std::shared_ptr<HotkeyService>, std::string> start_service(ServiceOptions options,
                                                                        std::chrono::milliseconds limit,
                                                                        core::threads::Workers& keeper);

}  // namespace vorbellix::hotkey
