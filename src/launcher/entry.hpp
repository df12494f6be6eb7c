#pragma once
// The command line: the first word chooses what the program does.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::launcher::entry {

// Makes sure descriptors 0-2 are open and that writes to a closed pipe fail instead of killing us.
void prepare_process();

// What a command word asks for: run the desktop application, or exit with a code.
struct Dispatch {
  bool run_app = false;
  int exit_code = 0;
};

// Whether a command word is one of the program's own links ("vorbellix:…", the scheme in any case),
// as the desktop hands them to the program it registered for them.
bool is_app_link(std::string_view word);

// Where a command word is served. `Quick` words (the usage, `status`, a word that matches nothing)
// need neither the desktop shell nor the speech engines, so the command-line program answers them
// itself; `Desktop` (no word, a dictation flag, a link of the program's own, "-psn_…") goes to the
// running instance or starts it, and `Engines` (`transcribe`, `mcp`) run in the full program.
enum class Route { Quick, Desktop, Engines };
Route route(const std::vector<std::string>& args);

// Dispatches the quick words on args (the arguments after the program name), writing to out and
// err; says to run the application for the Desktop route, and nothing for the Engines route (the
// full program's dispatch, app::dispatch, runs those).
std::optional<Dispatch> dispatch_quick(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The `status` command.
int status(const std::vector<std::string>& args, std::ostream& out);

// Whether another process named "vorbellix" of this user runs (what `pgrep -u <euid> -x vorbellix`
// answers, other than our own pid), read from /proc without starting a program.
bool app_is_running();
// Whether proc_root (a /proc folder) lists a process other than self whose kernel name is exactly
// name and whose effective user id is euid.
bool process_listed(const std::filesystem::path& proc_root, std::string_view name, std::uint32_t euid,
                    std::uint32_t self);

}  // namespace vorbellix::launcher::entry
