// Process entry of the vorbellix executable: the menu-bar application and the command-line tool.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/run.hpp"
#include "account/profiles.hpp"
#include "app/startup.hpp"
#include "core/paths.hpp"
#include "core/threads.hpp"

int main(int argc, char** argv) {
  using namespace vorbellix;
  app::entry::prepare_process();
  // The process keeps the name "vorbellix" (status finds a running instance by it); only the log
  // calls this thread "main".
  core::threads::set_log_name("main");
  app::startup::run_data_folder_steps();
  core::paths::set_profile_data_dir(account::profiles::running_profile().dir);
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto d = app::entry::dispatch(args, std::cout, std::cerr);
  if (d.run_app) return app::run_application(args);
  std::cout.flush();
  return d.exit_code;
}
