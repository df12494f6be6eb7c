#pragma once
#include <optional>
#include <string>

namespace vorbellix::pipeline {

// The front application as noted at key-down: bundle id, name, keyboard input language, window
// title, and the page address a browser reader fills in later. The context readers know it as
// `context::FrontApp`.
struct FrontApp {
  std::optional<std::string> bundle_id;
  std::optional<std::string> app_name;
  std::optional<std::string> input_language;  // filled on the main thread
  std::optional<std::string> window_title;    // likewise
  std::optional<std::string> page_url;        // filled by the page-address reader in browsers
  bool operator==(const FrontApp&) const = default;
};

}  // namespace vorbellix::pipeline
