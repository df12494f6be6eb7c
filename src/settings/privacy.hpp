/*
 * Holds the privacy switches with their factory values and declares the reader and writer that
 * carry them to and from JSON.
 */
#pragma once
// The "privacy" section.
#include "settings/json_types.hpp"

namespace vorbellix::settings {

struct Privacy {
  bool telemetry = false;
  bool redact_history_in_logs = true;
  bool privacy_mode = false;
  bool hide_from_screen_share = false;

  bool operator==(const Privacy&) const = default;
};

[[nodiscard]] De<Privacy> read_privacy(const Json& v);
OrderedJson write_json(const Privacy& p);

}  // namespace vorbellix::settings
