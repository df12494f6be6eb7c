#pragma once
// The application in front, as noted at a dictation's key-down.
#include <optional>
#include <string>

namespace vorbellix::front_app {

// The front application: bundle id, name, keyboard input language, window title, and the page
// address a browser reader fills in later.
struct FrontApp {
  std::optional<std::string> bundle_id;
  std::optional<std::string> app_name;
  std::optional<std::string> input_language;  // filled on the main thread
  std::optional<std::string> window_title;    // likewise
  std::optional<std::string> page_url;        // filled by the page-address reader in browsers
  bool operator==(const FrontApp&) const = default;
};

}  // namespace vorbellix::front_app
