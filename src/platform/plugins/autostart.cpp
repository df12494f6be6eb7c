/*
 * Turns launch at login on and off by writing or removing one desktop entry, whose presence is the
 * only state kept. The plugin creates the manager at start, once the executable's path is known.
 */
#include "platform/plugins/autostart.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "platform/plugins/deep_link.hpp"

namespace vorbellix::platform::plugins {

std::string autostart_entry(std::string_view product, const std::filesystem::path& executable) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={0}\nComment={0} at login\nExec={1}\n"
      "StartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      product, desktop_exec_argument(executable));
}

std::filesystem::path AutostartManager::entry_path() const {
  return core::paths::config_home() / "autostart" / (product_ + ".desktop");
}

// Tells whether a regular file stands at the entry's path; its contents are not read. A missing
// file is a plain false, while another error, such as a folder that cannot be searched, is
// reported as a failure.
core::Result<bool> AutostartManager::is_enabled() const {
  std::error_code ec;
  const bool there = std::filesystem::is_regular_file(entry_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return core::fail(core::fs::io_text(ec));
  return there;
}

core::Status AutostartManager::enable() const {
  const auto path = executable_.string();
  // The entry is read line by line, so a line break in the path would cut the Exec value short and
  // turn the rest into a line of its own.
  if (path.find_first_of("\n\r") != std::string::npos) return core::fail("the executable path cannot be written into an autostart entry");
  if (auto ok = core::fs::create_dirs(entry_path().parent_path()); !ok) return core::fail(ok.error().message());
  if (auto ok = core::fs::write_atomic(entry_path(), autostart_entry(product_, executable_)); !ok)
    return core::fail(ok.error().message());
  return {};
}

core::Status AutostartManager::disable() const {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return core::fail(core::fs::io_text(ec));
  return {};
}

core::Status AutostartPlugin::start(Shell& shell) {
  auto exe = VX_TRY(core::paths::executable_path());
  manager_.emplace(shell.config().product_name, std::move(exe));
  return {};
}

}  // namespace vorbellix::platform::plugins
