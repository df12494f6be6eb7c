/*
 * Runs the small command-line program: it sorts the arguments, then hands them to the running
 * instance, replaces itself with the full program, or answers them here. The data-folder steps run
 * only on that last path, so they never precede a hand-over or an exec.
 */
#include "launcher/internal/launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "account/profiles.hpp"
#include "launcher/entry.hpp"
#include "launcher/startup.hpp"
#include "assets/context.hpp"
#include "core/paths.hpp"
#include "core/threads.hpp"
#include "core/try.hpp"
#include "platform/plugins/single_instance.hpp"

namespace vorbellix::launcher {

core::Result<std::filesystem::path> full_program() {
  auto exe = VX_TRY(core::paths::executable_path());
  return exe.parent_path() / std::string(kFullProgram);
}

core::Result<bool> hand_to_running(const std::vector<std::string>& argv) {
  const auto socket = platform::plugins::single_instance_socket(assets::identity().identifier);
  char cwd[4096];
  // The folder is sent as an empty string when getcwd fails, for instance because it was deleted
  // or its path does not fit the buffer.
  platform::plugins::HandOver message{argv, ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()};
  return platform::plugins::forward_to_running(socket, message);
}

std::string become_full_program(char** argv) {
  const auto program = full_program();
  if (!program) return program.error().message();
  ::execv(program->c_str(), argv);
  // execv returns only when it failed, so reaching this line means `errno` holds the reason.
  return fmt::format("could not start {}: {}", program->string(), std::strerror(errno));
}

int run(int argc, char** argv) {
  entry::prepare_process();
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto route = entry::route(args);
  if (route != entry::Route::Quick) {
    if (route == entry::Route::Desktop) {
      const std::vector<std::string> full(argv, argv + argc);
      // A failed hand-over leaves it to the full program, whose single-instance step decides
      // under its lock.
      if (auto handed = hand_to_running(full); handed && *handed) return 0;
    }
    const std::string why = become_full_program(argv);
    std::cerr << "vorbellix: " << why << '\n';
    // The code a shell gives for a command it cannot find.
    return 127;
  }
  // The process keeps the name "vorbellix" (status finds a running instance by it); only the log
  // calls this thread "main".
  core::threads::set_log_name("main");
  // This comes before the profile is resolved, because the steps can still move folders and write
  // the index.
  startup::run_data_folder_steps();
  core::paths::set_profile_data_dir(account::profiles::resolve_running_profile().dir);
  const auto d = entry::dispatch_quick(args, std::cout, std::cerr);
  std::cout.flush();
  // The Quick route always yields a dispatch, so 2 is only a fallback.
  return d ? d->exit_code : 2;
}

}  // namespace vorbellix::launcher
