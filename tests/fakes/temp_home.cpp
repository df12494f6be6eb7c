/*
 * Redirects the process's home and XDG variables into a new folder and puts the earlier values
 * back on destruction. The environment belongs to the whole process, so objects with overlapping
 * lifetimes must end in reverse order, and no other thread should read the environment during a
 * switch.
 */
#include "fakes/temp_home.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/paths.hpp"

namespace vorbellix::testing {

namespace fs = std::filesystem;

TempHome::TempHome() {
  // mkdtemp overwrites the six X characters in place, so templ then holds the real path.
  std::string templ = (fs::temp_directory_path() / "vx-home-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  const std::map<std::string, fs::path> vars = {
      {"HOME", root_},
      {"XDG_DATA_HOME", data_home()},
      {"XDG_STATE_HOME", state_home()},
      {"XDG_CONFIG_HOME", config_home()},
      {"XDG_CACHE_HOME", root_ / ".cache"},
      {"XDG_RUNTIME_DIR", runtime_dir()},
  };
  for (const auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // An unset variable is stored as nullopt, distinct from one set to an empty string, so the
    // destructor knows whether to unset or to set it.
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    fs::create_directories(v);
    setenv(k.c_str(), v.c_str(), 1);
  }
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  // Clears any profile folder chosen earlier, which could otherwise lead outside this home.
  core::paths::set_profile_data_dir(std::nullopt);
}

TempHome::~TempHome() {
  for (const auto& [k, v] : saved_) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }
  core::paths::set_profile_data_dir(std::nullopt);
  std::error_code ec;
  // A test may have taken rights away from the root folder; without them its entries could not be
  // removed.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

fs::path write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vorbellix::testing
