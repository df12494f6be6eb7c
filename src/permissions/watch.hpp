#pragma once
// The permission watcher: once a second, while the hotkey listener is not in service and the
// system trusts the process, it has the main thread start the listener; while the listener is in
// service it reports the permission states to the web views ("permissions://changed").
#include <chrono>
#include <functional>

#include "permissions/probe.hpp"
#include "platform/shell.hpp"

namespace vorbellix::permissions {

inline constexpr std::string_view kChangedEvent = "permissions://changed";

// The hotkey listener as the watcher sees it.
class HotkeyListener {
 public:
  virtual ~HotkeyListener() = default;
  // A listener is in service (a poisoned lock counts as none).
  virtual bool in_service() = 0;
  // Starts the listener on the main thread; true when one is in service afterwards.
  virtual bool start() = 0;
};

// Sends the permission object to every web view.
void emit_permissions_changed(platform::Shell& app, const PermissionState& state);

// Runs a job on the main thread without waiting for it.
using PostToMain = std::function<void(std::function<void()>)>;

// One pass of the watcher, after its one-second sleep.
void watch_permissions_pass(platform::Shell& app, HotkeyListener& listener, PermissionProbe& probe,
                            const PostToMain& post);

// Sleeps `period` (resuming an interrupted sleep); false ends the watcher (tests only).
using Sleep = std::function<bool(std::chrono::milliseconds period)>;
bool sleep_for(std::chrono::milliseconds period);

// The watcher's loop; never returns while `sleep` answers true.
void watch_permissions(platform::Shell& app, HotkeyListener& listener, PermissionProbe& probe, const PostToMain& post,
                       const Sleep& sleep = sleep_for);

}  // namespace vorbellix::permissions
