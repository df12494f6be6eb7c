#pragma once
// The hotkey listener as the set-up step and the permission watcher start it: the service handle
// in AppState, the last reason why the listener is not running, and the start on the main thread.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "hotkey/service.hpp"
#include "permissions/probe.hpp"
#include "permissions/watch.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

struct AppState;

inline constexpr std::string_view kNoAccessText =
    "macOS reports no Accessibility access for this build. If the toggle is already on, the grant belongs to a "
    "previous build: this app is ad-hoc signed, so its identity changes on every rebuild and macOS keeps showing "
    "the stale entry as enabled. Remove it with the − button and add /Applications/Vorbellix.app again.";

using StartService =
    std::function<std::expected<std::shared_ptr<hotkey::CommandSender>, std::string>(std::chrono::milliseconds limit)>;

// True at once when the service runs. Otherwise, when the process is trusted, starts the service
// (waiting at most 5 s) and stores its handle: true when it came up; false, with the reason in
// `tap_failure`, when it did not or when the process is not trusted.
bool watch_accessibility(platform::Shell& app, permissions::PermissionProbe& probe,
                         const StartService& start = hotkey::start_service);

// The listener over AppState for the permission watcher.
class StateHotkeyListener final : public permissions::HotkeyListener {
 public:
  StateHotkeyListener(platform::Shell& app, std::shared_ptr<permissions::PermissionProbe> probe,
                      StartService start = hotkey::start_service);
  // False once the state is gone with its shell.
  bool in_service() override;
  bool start() override;

 private:
  platform::Shell* app_;
  std::weak_ptr<AppState> state_;
  std::shared_ptr<permissions::PermissionProbe> probe_;
  StartService start_;
};

// Runs the job on the main thread: at once when already there, else posted to the loop.
void post_to_main(std::function<void()> job);

}  // namespace vorbellix::app
