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

// Ends a command that printed its answer on `out`: its own code, or 1 with a line on `err` when `out`
// did not take everything (a full disk, a reader that went away), so that an answer nobody got is
// never reported as a success.
int finish_output(std::ostream& out, std::ostream& err, int code);

// The `status` command.
int status(const std::vector<std::string>& args, std::ostream& out);

// Whether this user's program runs: the instance that a dictation flag of this program would be
// handed to, which holds the single-instance lock in the user's runtime folder for as long as it runs,
// or a `transcribe` or `mcp` call still running, which holds commands.lock beside it. Another program
// of the same name (a benchmark, another build's command line) holds neither.
bool app_is_running();
// Whether some process holds the lock on lock_file (a missing file is held by nobody).
bool instance_lock_held(const std::filesystem::path& lock_file);

}  // namespace vorbellix::launcher::entry
