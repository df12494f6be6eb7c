#include "permissions/probe.hpp"

#include "core/json.hpp"

namespace vorbellix::permissions {

namespace {

class LinuxProbe final : public PermissionProbe {
 public:
  // An X11 server hands every client the keyboard and the input it needs for injection; there is
  // no grant to wait for. Without a display the keyboard tap reports that itself.
  bool accessibility_trusted() override { return true; }
  void prompt_accessibility_trust() override {}
  bool microphone_granted() override { return true; }
};

}  // namespace

core::json::OrderedJson permissions_object(const PermissionState& s) {
  return core::json::OrderedJson{{"microphone", s.microphone}, {"accessibility", s.accessibility},
                                 {"input_monitoring", s.input_monitoring}};
}

std::string permissions_json(const PermissionState& s) { return core::json::compact(permissions_object(s)); }

std::shared_ptr<PermissionProbe> system_probe() { return std::make_shared<LinuxProbe>(); }

}  // namespace vorbellix::permissions
