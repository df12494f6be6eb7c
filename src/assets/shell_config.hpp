#pragma once
// The shell's configuration made from the compiled-in application context: the window table, the
// packed pages with their content policy, and the access rules in front of every page call.
#include "assets/context.hpp"
#include "platform/shell.hpp"

namespace vorbellix::assets {

platform::ShellConfig shell_config(const AppContext& context);

}  // namespace vorbellix::assets
