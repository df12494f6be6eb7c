#pragma once
// What the calendar connection commands reach of the settings store: a snapshot, and a change built
// from the settings held under the settings lock (so that a list read there is the list written).
#include <expected>
#include <functional>
#include <string>

#include "core/json_fwd.hpp"
#include "settings/settings.hpp"

namespace vorbellix::calendar {

struct CommandServices {
  std::function<settings::Settings()> snapshot;
  std::function<std::expected<settings::Settings, std::string>(
      const std::function<core::json::Json(const settings::Settings&)>&)>
      change;
};

}  // namespace vorbellix::calendar
