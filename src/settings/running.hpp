#pragma once
// The running settings tree as the settings commands reach it: the tree behind its lock, and the
// settings-change hub that saves, records and announces every change.
#include <functional>
#include <string_view>

#include "core/guarded.hpp"
#include "settings/settings.hpp"

namespace vorbellix::settings {

inline constexpr std::string_view kLockPoisonedText = "settings lock poisoned";
// Where the settings commands log.
inline constexpr std::string_view kCommandsLogTarget = "vorbellix_lib::commands";

struct RunningSettings {
  core::Guarded<Settings>& tree;
  // Called with the lock released and a snapshot taken after the change
  // (the settings hub's `settings_changed` in the application).
  std::function<void(const Settings&)> settings_changed;
};

// A copy of the running tree; the factory tree when the lock is poisoned. Never fails.
inline Settings settings_snapshot(core::Guarded<Settings>& tree) {
  auto guard = tree.lock();
  if (!guard) return default_settings();
  return **guard;
}

}  // namespace vorbellix::settings
