// The application, command-line link and site commands, bound to the desktop: the XDG application
// folders and the window manager's clients, the program's own executable, the URL opener and the
// file manager.
#include "app/internal/commands.hpp"

#include "app/state.hpp"
#include "commands/applications.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "platform/linux/file_manager.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

namespace {

namespace apps = commands::applications;

std::vector<apps::RunningClient> window_manager_clients() {
  std::vector<apps::RunningClient> out;
  for (auto& app : platform::linux_x11::ewmh_running_clients())
    if (app.bundle_id) out.push_back(apps::RunningClient{*app.bundle_id, app.name.value_or(std::string())});
  return out;
}

apps::Services application_services(platform::Shell& app) {
  apps::Services s;
  s.sources.folders = apps::xdg_application_folders();
  s.sources.running = window_manager_clients;
  if (const auto state = try_app_state(app)) s.cli.link = *state->cli_link.lock_ignoring_poison();
  s.cli.executable = []() -> std::expected<std::filesystem::path, std::string> {
    auto exe = VX_TRY_AS(core::paths::executable_path(), core::message_of);
    return exe;
  };
  if (auto* opener = app.plugin<platform::plugins::OpenerPlugin>()) s.opener = opener->opener().get();
  s.data_dir = core::paths::profile_data_dir();
  s.show = platform::linux_impl::show_in_file_manager;
  return s;
}

}  // namespace

void bind_applications(commands::Dispatcher& d) { apps::register_application_commands(d, application_services); }

}  // namespace vorbellix::app
