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
  // The title of the focused window where the window system keeps it apart from the application's
  // accessibility tree; none where only that tree knows it.
  virtual std::optional<std::string> frontmost_window_title() { return std::nullopt; }
};

}  // namespace vorbellix::platform
