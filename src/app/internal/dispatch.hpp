#pragma once
// The full program's command dispatch.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "launcher/entry.hpp"

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::app {

// The quick words as the command-line program answers them, and the commands that need the speech
// engines or the meeting store (`transcribe`, `mcp`), which run here and exit with their code. A cloud
// engine of `transcribe` reads its key with `account`, the runtime the launch made.
launcher::entry::Dispatch dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                   std::shared_ptr<account::Runtime> account);

}  // namespace vorbellix::app
