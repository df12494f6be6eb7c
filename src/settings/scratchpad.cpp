/*
 * Reads and writes the scratchpad section, with the frame's own reader and writer nested inside
 * the section's. A section may come as an object or as an array by position, and the two differ in
 * whether the last note may be left out.
 */
#include "settings/scratchpad.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<Geometry> read_geometry(const Json& v) {
  static const cj::Field<Geometry> fields[] = {
      field("x", true, &Geometry::x, cj::read_f64),
      field("y", true, &Geometry::y, cj::read_f64),
      field("width", true, &Geometry::width, cj::read_f64),
      field("height", true, &Geometry::height, cj::read_f64),
  };
  return cj::read_struct<Geometry>(v, "Geometry", fields, Geometry{});
}

De<Scratchpad> read_scratchpad(const Json& v) {
  static const cj::Field<Scratchpad> fields[] = {
      field("geometry", true, &Scratchpad::geometry, read_geometry),
      field("last_note_id", false, &Scratchpad::last_note_id, read_opt_i64),
  };
  // The object {"geometry": ...} passes and leaves no last note. The array [frame] has size 1 and
  // is refused below, while [frame, null] has size 2 and passes.
  auto r = cj::read_struct<Scratchpad>(v, "Scratchpad", fields, Scratchpad{});
  // By position `last_note_id` must be given (null allowed); only a missing member reads as null.
  if (r && v.is_array() && v.size() < 2)
    return std::unexpected(cj::invalid_length(v.size(), "struct Scratchpad with 2 elements"));
  return r;
}

OrderedJson write_json(const Geometry& g) {
  OrderedJson o = OrderedJson::object();
  o["x"] = write_f64(g.x);
  o["y"] = write_f64(g.y);
  o["width"] = write_f64(g.width);
  o["height"] = write_f64(g.height);
  return o;
}

OrderedJson write_json(const Scratchpad& s) {
  OrderedJson o = OrderedJson::object();
  o["geometry"] = write_json(s.geometry);
  // The key is written even without a note, as null.
  o["last_note_id"] = s.last_note_id ? OrderedJson(*s.last_note_id) : OrderedJson(nullptr);
  return o;
}

// Sorting puts the members in the order height, width, x, y.
Json geometry_value(const Geometry& g) { return cj::to_sorted(write_json(g)); }

}  // namespace vorbellix::settings
