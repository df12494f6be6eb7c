#pragma once
// The command-line program `vorbellix`: it answers the quick words itself and hands everything else
// on, so that a shortcut's `vorbellix --toggle` costs a process start and one message, not the
// loading of the desktop shell and the speech engines.
//
// A dictation flag, or no word at all, goes to the running instance when one listens; otherwise, and
// for the commands that need the engines, the process becomes the full program (`vorbellix-app`
// beside this executable) with the same arguments, before any data-folder step has run, so the full
// program runs them itself and keeps their reports.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::launcher {

inline constexpr std::string_view kFullProgram = "vorbellix-app";

// The full program beside the running executable.
[[nodiscard]] core::Result<std::filesystem::path> full_program();

// Hands `argv` (program path first) and the working folder to the instance of the application that
// listens for second launches: true when it took them, false when none listens.
[[nodiscard]] core::Result<bool> hand_to_running(const std::vector<std::string>& argv);

// Replaces the process with the full program; returns only with the reason it could not.
std::string become_full_program(char** argv);

// The whole command line: what main returns.
int run(int argc, char** argv);

}  // namespace vorbellix::launcher
