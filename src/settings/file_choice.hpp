#pragma once
// Asking the user for a file from a command task. The dialog runs on the main thread; the task
// waits for its answer on a one-shot channel, which reports "went away" when the closure holding
// the sending end is dropped without answering (never shown, or torn down).
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/file_dialogs.hpp"

namespace vorbellix::settings::file_choice {

inline constexpr std::string_view kNotAPathText = "URL is not a valid path";

// Hands a closure to the main thread. It may drop the closure unrun.
using MainHop = std::function<void(std::function<void()>)>;

// Runs the closure at once on the main thread, else posts it to the main loop; with no main loop
// the closure is dropped.
void post_to_main(std::function<void()> job);

struct DialogHost {
  platform::FileDialogs& dialogs;
  MainHop on_main = post_to_main;
};

// The chosen files (empty: cancelled), or none when the dialog went away.
std::optional<std::vector<std::filesystem::path>> ask_open(const DialogHost& host, platform::OpenRequest request);
// The chosen file (none inside: cancelled), or none when the dialog went away.
std::optional<std::optional<std::filesystem::path>> ask_save(const DialogHost& host, platform::SaveRequest request);

// A dialog's answer as a local file path: a path as it is, a "file:" URL of this machine decoded;
// any other URL is refused with "URL is not a valid path".
[[nodiscard]] core::Result<std::filesystem::path> local_path(const std::filesystem::path& answer);

}  // namespace vorbellix::settings::file_choice
