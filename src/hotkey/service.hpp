#pragma once
// The hotkey service: the keyboard capture with the hotkey thread, reached through the sending end
// of the thread's command channel, which the application keeps while the service runs.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace vorbellix::hotkey {

class CommandSender {
 public:
  virtual ~CommandSender() = default;
};

// Starts the keyboard capture and the hotkey thread and waits up to `limit` for it to come up: its
// command sender, or the failure text.
std::expected<std::shared_ptr<CommandSender>, std::string> start_service(std::chrono::milliseconds limit);

}  // namespace vorbellix::hotkey
