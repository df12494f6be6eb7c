#pragma once
// Whether an application is a web browser, and the host and path of a web link (a meeting's, or
// the page a browser shows). Pure functions over fixed tables.

#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::front_app {

struct MeetingLink {
  std::string host;  // lower case, no user information, port or trailing dots; holds a dot
  std::string path;  // up to "?" or "#", backslashes as "/", case kept; may be empty
  bool secure = false;
  bool operator==(const MeetingLink&) const = default;
};

// The identifier without a ".helper" part that ends it or is followed by a ".".
std::string_view strip_helper_suffix(std::string_view bundle_id);
// The browser's own identifier (a slice of the argument) when the application is a web browser or
// one of its web apps ("<browser>.app.<id>").
std::optional<std::string_view> browser_bundle_id(std::string_view bundle_id);
// The host and path of an http or https link (or one written without a scheme).
std::optional<MeetingLink> parse_meeting_link(std::string_view text);

}  // namespace vorbellix::front_app
