#pragma once
// The "sync" section: whether end-to-end encrypted sync runs for this profile.
#include <optional>
#include <string>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

struct SyncSettings {
  bool enabled = false;
  std::optional<std::string> enabled_at;  // RFC 3339 in UTC; none while sync is off
  std::string family = "macos";

  bool operator==(const SyncSettings&) const = default;
};

[[nodiscard]] De<SyncSettings> read_sync_settings(const Json& v);
OrderedJson write_json(const SyncSettings& s);

}  // namespace vorbellix::settings
