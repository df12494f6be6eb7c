#pragma once
// The update check shortly after launch: 90 seconds after the set-up step starts it, when the
// settings file allows it, one check whose outcome is logged and sent to the web views.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"
#include "core/timer.hpp"
#include "platform/shell.hpp"

namespace vorbellix::update {

inline constexpr std::string_view kStatusEvent = "update://status";

struct UpdateStatus {
  std::string current;
  std::optional<std::string> available;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  bool installing = false;
  std::optional<std::string> needs_macos;
};

// The status object; absent values are null.
core::json::OrderedJson status_json(const UpdateStatus& status);

// The running version's status, asking the release feed.
UpdateStatus check_status(platform::Shell& app);

using CheckStatus = std::function<UpdateStatus(platform::Shell&)>;

// Schedules the launch check on the timer and returns at once.
void startup_update_check(platform::Shell& app, CheckStatus check = check_status,
                          std::shared_ptr<core::Timer> timer = core::timer());

}  // namespace vorbellix::update
