/*
 * Hands an address to the xdg-open found on PATH and blocks the caller until that program exits.
 */
#include "platform/url_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include "platform/linux/gtk_shell.hpp"

namespace vorbellix::platform::linux_impl {

core::Status XdgUrlOpener::open(const std::string& url) {
  if (url.empty()) return core::fail("no address to open");
  pid_t pid = 0;
  // The address is one argument with no shell in between, so characters such as & or spaces need
  // no quoting.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environment_for_programs().data());
  if (rc != 0) return core::fail("could not start xdg-open");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::fail("xdg-open could not open the link");
  return {};
}

}  // namespace vorbellix::platform::linux_impl
