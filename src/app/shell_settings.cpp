/*
 * Applies two shell-wide preferences, the dock presence and the content protection of the windows;
 * a failure is logged as a warning and not returned, so the caller carries on.
 */
#include "app/internal/shell_settings.hpp"

#include "core/log.hpp"

namespace vorbellix::app {

void set_activation_policy(platform::Shell& app, bool show_in_dock) {
  const auto policy = show_in_dock ? platform::ActivationPolicy::Regular : platform::ActivationPolicy::Accessory;
  if (auto ok = app.set_activation_policy(policy); !ok)
    core::log::warn("vorbellix_lib", "could not set the activation policy: {}", ok.error().message());
}

void set_content_protection(platform::Shell& app, bool enabled) {
  // One window's failure is logged with its label and the remaining windows are still set.
  for (const auto& label : app.window_labels()) {
    if (auto ok = app.set_content_protection(label, enabled); !ok)
      core::log::warn("vorbellix_lib", "window {}: content protection not set: {}", label, ok.error().message());
  }
}

}  // namespace vorbellix::app
