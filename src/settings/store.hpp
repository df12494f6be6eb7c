#pragma once
// settings.json in the running profile's data folder.
//
// Load never fails: a missing file gives the factory tree; a file that cannot be read, parsed,
// migrated or read as a tree is set aside as settings.json.broken and the factory tree is used.
// Save writes settings.json.tmp whole and renames it over settings.json, so the file always holds
// either the old or the new text. Neither takes a lock; saves must not overlap (they share the
// temporary file), which the settings-change hub guarantees by saving under its own order.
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
core::Result<void, SettingsError> write_settings_file(const std::filesystem::path& path, const Settings& s);

}  // namespace vorbellix::settings::store
