#pragma once
// Data folders. The macOS folders map to XDG ones: Application Support is $XDG_DATA_HOME (default
// ~/.local/share), Logs is $XDG_STATE_HOME/<bundle>/logs (default ~/.local/state). They are read
// from the environment at each call, so tests isolate themselves by setting HOME and XDG_*.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace vorbellix::core::paths {

inline constexpr std::string_view kBundleId = "com.brindlet.vorbellix";
inline constexpr std::string_view kPredecessorBundleId = "com.brindlet.quenderbrook";

std::filesystem::path home_dir();
// $XDG_DATA_HOME (the Application Support folder).
std::filesystem::path data_home();
std::filesystem::path config_home();
std::filesystem::path state_home();
std::filesystem::path cache_home();
// $XDG_RUNTIME_DIR, else a private folder under the temporary folder.
std::filesystem::path runtime_dir();

// <data home>/com.brindlet.vorbellix
std::filesystem::path app_support_dir();
// <data home>/com.brindlet.quenderbrook
std::filesystem::path predecessor_support_dir();
// <state home>/com.brindlet.vorbellix/logs
std::filesystem::path logs_dir();

// The data folder of the running profile: set once the profile is chosen at start, the
// application folder until then.
std::filesystem::path profile_data_dir();
void set_profile_data_dir(std::optional<std::filesystem::path> dir);

// The file of the running program; resources ship in folders beside it.
[[nodiscard]] core::Result<std::filesystem::path> executable_path();

}  // namespace vorbellix::core::paths
