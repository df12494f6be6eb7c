#pragma once
// The application in front, as a dictation and the front-application watcher note it.
#include <optional>
#include <string>

#include "platform/desktop.hpp"

namespace vorbellix::context {

struct FrontApp {
  std::optional<std::string> bundle_id;
  std::optional<std::string> app_name;
  std::optional<std::string> input_language;  // filled by callers on the main thread
  std::optional<std::string> window_title;    // likewise
  std::optional<std::string> page_url;        // filled by the page-address reader in browsers
  bool operator==(const FrontApp&) const = default;
};

// The front application's identifier and name; every field empty when none is in front. Needs
// no accessibility permission, takes no lock, runs on any thread.
FrontApp frontmost_app_info(const platform::Desktop& desktop);

// The keyboard's input language ("ru", "en", "zh"): the first language of the current input
// source up to its first "_" or "-", lower-cased; main thread.
std::optional<std::string> keyboard_input_language(const platform::Desktop& desktop);

}  // namespace vorbellix::context
