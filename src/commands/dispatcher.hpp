#pragma once
// The dispatcher of the program's own commands: every page call that is not an operation of the
// shell or a plugin arrives here by name, from any of the three windows, and is answered with JSON
// or a plain message string. Subsystems add their commands to the table before the shell runs.
#include <functional>
#include <string>

#include "platform/shell.hpp"

namespace vorbellix::commands {

using Command = std::function<platform::CommandReply(platform::Shell&, const platform::Json& args)>;

// Adds (or replaces) the command under its name.
void register_command(std::string name, Command command);

// The shell's command handler: "unknown command {}" for a name that is not in the table.
platform::CommandReply invoke_handler(platform::Shell& app, const platform::CommandCall& call);

}  // namespace vorbellix::commands
