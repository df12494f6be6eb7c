#pragma once
// What the system says about the permissions dictation needs: the microphone, and the trust that
// global shortcuts need (Accessibility), with the request that asks the user for it.
#include <memory>
#include <string>

#include "core/json_fwd.hpp"

namespace vorbellix::permissions {

// Microphone, accessibility, input monitoring (never checked, always false).
struct PermissionState {
  bool microphone = false;
  bool accessibility = false;
  bool input_monitoring = false;
  bool operator==(const PermissionState&) const = default;
};

// {"microphone":…,"accessibility":…,"input_monitoring":…}
core::json::OrderedJson permissions_object(const PermissionState& state);
std::string permissions_json(const PermissionState& state);

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  // Whether global shortcuts can be captured, asked without a prompt.
  virtual bool accessibility_trusted() = 0;
  // Shows the system's request for that trust; the answer comes later, through the watcher.
  virtual void prompt_accessibility_trust() = 0;
  virtual bool microphone_granted() = 0;
};

// A probe of the system; the application's state keeps one. On Linux the sound server gives every client the microphone; global shortcuts
// count as trusted once the keyboard capture is part of the build, which it is not yet, so that
// nothing tries to start a listener that cannot run.
std::shared_ptr<PermissionProbe> system_probe();

}  // namespace vorbellix::permissions
