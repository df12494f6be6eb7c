#pragma once
// A second start of the executable while an instance runs: its arguments arrive here, in the
// running instance. A dictation flag drives the dictation; anything else brings the main window
// forward.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace vorbellix::app {

// The first of "--toggle", "--start", "--stop", "--cancel" after the program path.
std::optional<std::string_view> dictation_flag(const std::vector<std::string>& args);

// Runs on a task of the task runtime, once per second launch.
void on_second_instance(platform::Shell& app, std::vector<std::string> args, std::string cwd);

}  // namespace vorbellix::app
