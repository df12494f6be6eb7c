#pragma once
// The "scratchpad" section: the scratchpad panel's frame and the note it showed last.
#include <cstdint>
#include <optional>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

// A window frame in logical pixels.
struct Geometry {
  double x = 320.0;
  double y = 220.0;
  double width = 492.0;
  double height = 412.0;

  bool operator==(const Geometry&) const = default;
};

struct Scratchpad {
  Geometry geometry;
  std::optional<std::int64_t> last_note_id;  // a row id of the history database's notes

  bool operator==(const Scratchpad&) const = default;
};

[[nodiscard]] De<Geometry> read_geometry(const Json& v);
[[nodiscard]] De<Scratchpad> read_scratchpad(const Json& v);
OrderedJson write_json(const Geometry& g);
OrderedJson write_json(const Scratchpad& s);
// The key-ordered value form of a frame (what the migration inserts).
Json geometry_value(const Geometry& g);

}  // namespace vorbellix::settings
