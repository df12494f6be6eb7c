#pragma once
// The application in front, as a dictation and the front-application watcher note it.
#include <optional>
#include <string>

#include "front_app/front_app.hpp"
#include "platform/desktop.hpp"

namespace vorbellix::context {

// The front application's identifier and name; every field empty when none is in front. Needs
// no accessibility permission, takes no lock, runs on any thread.
front_app::FrontApp frontmost_app_info(const platform::Desktop& desktop);

// The keyboard's input language ("ru", "en", "zh"): the first language of the current input
// source up to its first "_" or "-", lower-cased; main thread.
std::optional<std::string> keyboard_input_language(const platform::Desktop& desktop);

}  // namespace vorbellix::context
