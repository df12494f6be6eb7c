#pragma once
// The "history" section: whether and for how long dictations are kept.
#include <cstdint>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

struct History {
  bool enabled = true;
  std::uint32_t retention_days = 90;  // 0 turns the purge off
  bool store_audio = true;

  bool operator==(const History&) const = default;
};

[[nodiscard]] De<History> read_history(const Json& v);
OrderedJson write_json(const History& h);

}  // namespace vorbellix::settings
