#pragma once
// The "snippets" section: texts that a spoken trigger phrase or a shortcut of their own inserts.
#include <optional>
#include <string>
#include <vector>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

struct Snippet {
  std::string id;
  std::string trigger;
  std::string body;  // may hold {date}, {time}, {app} and {clipboard}
  std::optional<std::string> hotkey;

  bool operator==(const Snippet&) const = default;
};

struct Snippets {
  bool enabled = true;
  std::vector<Snippet> items;

  bool operator==(const Snippets&) const = default;
};

[[nodiscard]] De<Snippet> read_snippet(const Json& v);
[[nodiscard]] De<Snippets> read_snippets(const Json& v);
OrderedJson write_json(const Snippet& s);
OrderedJson write_json(const Snippets& s);

}  // namespace vorbellix::settings
