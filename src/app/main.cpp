// Process entry of the full program: the menu-bar application and every command of the command
// line (the `vorbellix` executable hands it what it does not answer itself).
#include <malloc.h>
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
#include "platform/linux/gtk_shell.hpp"
#include "secrets/store.hpp"

int main(int argc, char** argv) {
  using namespace vorbellix;
  // Two heaps for all threads instead of one per thread that ever allocates (up to eight a core): the
  // application's fifty-odd threads mostly sleep, and each heap of its own kept its freed pages.
  mallopt(M_ARENA_MAX, 2);
  platform::linux_impl::set_web_process_engine_options();
  launcher::entry::prepare_process();
  // The process goes by the name "vorbellix" whichever file it was started from (status finds a
  // running instance by it); only the log calls this thread "main".
  pthread_setname_np(pthread_self(), "vorbellix");
  core::threads::set_log_name("main");
  auto handoff = launcher::startup::run_data_folder_steps();
  auto running = account::profiles::resolve_running_profile();
  core::paths::set_profile_data_dir(running.dir);
  // The one secret store of the process: the account's runtime holds it from here on, and the
  // application's state is built with it.
  auto account_runtime =
      std::make_shared<account::Runtime>(std::move(running), std::make_shared<secrets::SecretServiceStore>());
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto d = app::dispatch(args, std::cout, std::cerr, account_runtime);
  if (d.run_app) return app::run_application(args, std::move(handoff), std::move(account_runtime));
  std::cout.flush();
  return d.exit_code;
}
