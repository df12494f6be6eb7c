#pragma once
// The tail of the set-up step: the work that runs beside the user interface for the rest of the
// process, started in this order: the calendar refresh, the launch-at-login reconciliation, the
// history database, the sync engine, the Accessibility check with the hotkey service, the
// permission watcher and the launch update check. Only the reconciliation, the history step and
// the Accessibility check run to their end here; everything else is handed to the task runtime or
// a detached thread and not waited for.
#include <functional>
#include <stop_token>
#include <memory>

#include "core/error.hpp"
#include "core/timer.hpp"
#include "platform/shell.hpp"
#include "sync/engine.hpp"

namespace vorbellix::app {

struct AppState;

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  [[nodiscard]] virtual core::Result<bool> is_enabled() = 0;
  [[nodiscard]] virtual core::Status enable() = 0;
  [[nodiscard]] virtual core::Status disable() = 0;
};

// Brings the system in line with the setting (the setting wins and is never changed); a failing
// query or switch is logged "could not reconcile launch at login: {}".
void reconcile_launch_at_login(LaunchAtLogin& manager, bool wanted);

// Opens and upgrades history.sqlite in the running profile's folder, purges the expired
// dictations, ranks the dictionary terms and stores the connection in AppState. A failure leaves
// the application without history ("history unavailable: {}").
void open_history(AppState& state);

// The services of the tail; each default is this build's own.
struct BackgroundServices {
  std::function<void(platform::Shell&)> calendar_task;
  // The shell's launch-at-login manager, or nothing without the plugin.
  std::function<std::unique_ptr<LaunchAtLogin>(platform::Shell&)> launch_at_login;
  std::function<void(platform::Shell&)> history;
  std::function<std::shared_ptr<sync::engine::SyncEngine>(platform::Shell&)> make_sync_engine;
  // Runs once on the task runtime with the published engine.
  std::function<void(std::shared_ptr<sync::engine::SyncEngine>)> start_sync;
  std::function<bool(platform::Shell&)> watch_accessibility;
  std::function<void(platform::Shell&)> prompt_accessibility_trust;
  // The body of the permission watcher thread, made on the set-up thread (the body must not reach
  // for the shell's state on its own: it only keeps what it was given).
  std::function<std::function<void(std::stop_token)>(platform::Shell&)> watch_permissions;
  std::function<void(platform::Shell&)> update_check;
  // Where the sync start is scheduled.
  std::shared_ptr<core::Timer> timer = core::timer();
};
BackgroundServices default_background_services();

void start_background_tasks(platform::Shell& app, const BackgroundServices& services);

}  // namespace vorbellix::app
