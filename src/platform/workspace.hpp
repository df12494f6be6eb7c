#pragma once
// The running applications as the desktop shows them: which one is in front.
#include <cstdint>
#include <optional>
#include <string>

namespace vorbellix::platform {

struct RunningApp {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;  // the application's identifier
  std::optional<std::string> name;       // its display name
  bool operator==(const RunningApp&) const = default;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The application that has the keyboard focus, or nothing when none has it.
  virtual std::optional<RunningApp> frontmost() = 0;
};

}  // namespace vorbellix::platform
