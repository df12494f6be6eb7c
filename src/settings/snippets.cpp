/*
 * Reads and writes the snippets section, handling the list through the reader and writer of a
 * single snippet. One unreadable snippet fails the whole section.
 */
#include "settings/snippets.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<Snippet> read_snippet(const Json& v) {
  // Only the shortcut may be missing, which means the snippet has none.
  static const cj::Field<Snippet> fields[] = {
      field("id", true, &Snippet::id, cj::read_string),
      field("trigger", true, &Snippet::trigger, cj::read_string),
      field("body", true, &Snippet::body, cj::read_string),
      field("hotkey", false, &Snippet::hotkey, read_opt_string),
  };
  return cj::read_struct<Snippet>(v, "Snippet", fields, Snippet{});
}

De<Snippets> read_snippets(const Json& v) {
  // The lambda supplies read_vec with its element reader, leaving the one-argument reader that a
  // field takes.
  static const cj::Field<Snippets> fields[] = {
      field("enabled", true, &Snippets::enabled, cj::read_bool),
      field("items", true, &Snippets::items, [](const Json& j) { return cj::read_vec<Snippet>(j, read_snippet); }),
  };
  return cj::read_struct<Snippets>(v, "Snippets", fields, Snippets{});
}

OrderedJson write_json(const Snippet& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["trigger"] = s.trigger;
  o["body"] = s.body;
  o["hotkey"] = write_opt_string(s.hotkey);
  return o;
}

OrderedJson write_json(const Snippets& s) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = s.enabled;
  // Made as an array from the start, so an empty list is written as [] and not as null.
  OrderedJson items = OrderedJson::array();
  for (const auto& i : s.items) items.push_back(write_json(i));
  o["items"] = std::move(items);
  return o;
}

}  // namespace vorbellix::settings
