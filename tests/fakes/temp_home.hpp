#pragma once
// A temporary home folder for one test: HOME and the XDG folders point inside it while it lives,
// and it is removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vorbellix::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / ".local/share"; }
  std::filesystem::path state_home() const { return root_ / ".local/state"; }
  std::filesystem::path config_home() const { return root_ / ".config"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }
  // <data home>/com.brindlet.vorbellix
  std::filesystem::path app_dir() const { return data_home() / "com.brindlet.vorbellix"; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file (creating its folders) and returns its path.
std::filesystem::path write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace vorbellix::testing
