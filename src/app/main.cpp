// Process entry of the full program: the menu-bar application and every command of the command
// line (the `vorbellix` executable hands it what it does not answer itself).
#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/internal/dispatch.hpp"
#include "launcher/entry.hpp"
#include "app/run.hpp"
#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "launcher/startup.hpp"
#include "core/paths.hpp"
#include "core/threads.hpp"

int main(int argc, char** argv) {
  using namespace vorbellix;
  launcher::entry::prepare_process();
  // The process goes by the name "vorbellix" whichever file it was started from (status finds a
  // running instance by it); only the log calls this thread "main".
  pthread_setname_np(pthread_self(), "vorbellix");
  core::threads::set_log_name("main");
  auto handoff = launcher::startup::run_data_folder_steps();
  auto running = account::profiles::resolve_running_profile();
  core::paths::set_profile_data_dir(running.dir);
  account::install_runtime(std::make_shared<account::Runtime>(std::move(running)));
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto d = app::dispatch(args, std::cout, std::cerr);
  if (d.run_app) return app::run_application(args, std::move(handoff));
  std::cout.flush();
  return d.exit_code;
}
