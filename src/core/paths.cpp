/*
 * Works out the program's folders from the environment at each call, with the user's home as the
 * base for defaults. The functions build paths without creating folders. The one stored value is
 * the profile folder, which a mutex guards for reads and writes.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/fs.hpp"

namespace vorbellix::core::paths {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

fs::path xdg(const char* var, const char* fallback) {
  // A relative value is ignored, as the XDG specification asks: XDG_DATA_HOME=data gives
  // ~/.local/share.
  if (auto v = env(var); v && fs::path(*v).is_absolute()) return *v;
  return home_dir() / fallback;
}

std::mutex g_mutex;
std::optional<fs::path> g_profile_dir;

}  // namespace

fs::path home_dir() {
  if (auto h = env("HOME")) return *h;
  // Without HOME, the password database gives the home folder; "/" is the last resort.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }
fs::path cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

fs::path runtime_dir() {
  if (auto v = env("XDG_RUNTIME_DIR"); v && fs::path(*v).is_absolute()) return *v;
  // For user 1000 and /tmp this is /tmp/vorbellix-1000; the user id keeps accounts apart in a
  // shared folder.
  return fs::temp_directory_path() / ("vorbellix-" + std::to_string(getuid()));
}

fs::path app_support_dir() { return data_home() / std::string(kBundleId); }
fs::path predecessor_support_dir() { return data_home() / std::string(kPredecessorBundleId); }
fs::path logs_dir() { return state_home() / std::string(kBundleId) / "logs"; }

fs::path profile_data_dir() {
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_profile_dir) return *g_profile_dir;
  return app_support_dir();
}

// Passing nullopt brings back the application folder.
void set_profile_data_dir(std::optional<fs::path> dir) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_profile_dir = std::move(dir);
}

core::Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail("could not find the running executable: " + core::fs::io_text(ec));
  return exe;
}

}  // namespace vorbellix::core::paths
