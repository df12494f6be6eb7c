#pragma once
// settings.json in the running profile's data folder.
//
// Load never fails: a missing file gives the factory tree; a file that cannot be read, parsed,
// migrated or read as a tree (and anything but a regular file within core::fs::kMaxReadBytes) is set aside as
// settings.json.broken and the factory tree is used. Save writes a temporary file of its own whole
// and renames it over settings.json (over the final target when settings.json is a symbolic link),
// so readers see either the old or the new text. Loads and saves of all processes take turns
// under a lock on the folder that holds the file.
#include <filesystem>

#include "core/error.hpp"
#include "settings/errors.hpp"
#include "settings/settings.hpp"

namespace vorbellix::settings::store {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::settings::store";

std::filesystem::path settings_path();
Settings load_settings();
// A failure is logged, not returned.
void save_settings(const Settings& s);
[[nodiscard]] core::Result<void, SettingsError> write_settings_file(const std::filesystem::path& path, const Settings& s);

}  // namespace vorbellix::settings::store
