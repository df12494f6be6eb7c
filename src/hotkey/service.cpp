#include "hotkey/service.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/threads.hpp"

namespace vorbellix::hotkey {

HotkeyService::HotkeyService(Sender<HotkeyCommand> commands, std::thread thread)
    : commands_(std::move(commands)), thread_(std::move(thread)) {}

HotkeyService::~HotkeyService() {
  (void)commands_.send(Shutdown{});
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::shared_ptr<HotkeyService>, std::string> start_service(ServiceOptions options,
                                                                        std::chrono::milliseconds limit,
                                                                        core::threads::Workers& keeper) {
  auto [commands_tx, commands_rx] = make_channel<HotkeyCommand>();
  auto [reply_tx, reply_rx] = make_channel<Reply>();
  tap::StartParams params{std::move(reply_tx), std::move(options.sink), std::move(commands_rx),
                          options.hold_threshold, std::move(options.source), std::move(options.clock)};
  std::thread thread;
  try {
    thread = std::thread([params = std::move(params)]() mutable {
      core::threads::set_current_name("hotkey");
      tap::hotkey_thread_main(std::move(params));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("could not start the hotkey thread: {}", e.what()));
  }
  auto report = reply_rx.recv_for(limit);
  if (report && *report) return std::make_shared<HotkeyService>(std::move(commands_tx), std::move(thread));
  if (report || report.error() == RecvError::Disconnected) {
    // The thread has answered with its error, or ended: it is ending on its own.
    thread.join();
    return std::unexpected(report ? report->error() : std::string("Event tap thread terminated unexpectedly"));
  }
  // A thread still starting ends by itself once its tap has opened, because the command sender is
  // dropped on return; the keeper waits for that at quit, so it never outlives what it uses.
  auto late = std::make_shared<std::thread>(std::move(thread));
  try {
    keeper.start("hotkey-late", [late](std::stop_token) { late->join(); });
  } catch (const std::system_error&) {
    commands_tx.reset();
    late->join();
  }
  return std::unexpected(fmt::format("the tap did not start within {}s",
                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

}  // namespace vorbellix::hotkey
