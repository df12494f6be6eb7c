#pragma once
// Moving the whole settings tree to and from a JSON file the user picks.
//
// An export is exactly the settings.json text of the running tree. An import replaces the running
// tree whole (account and sync sections included): the file is read, parsed, migrated and read as
// a tree before the lock is taken, so a failing import changes nothing. Answers are the JSON text
// of the reply: null when the user cancelled; the new tree in the compact reply form (import);
// the chosen path as a JSON string (export).
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "settings/file_choice.hpp"
#include "settings/running.hpp"

namespace vorbellix::settings::import_export {

inline constexpr std::string_view kExportFileName = "Vorbellix settings.json";
inline constexpr std::string_view kOpenWentAwayText = "the file dialog went away";
inline constexpr std::string_view kSaveWentAwayText = "the save dialog went away";

[[nodiscard]] core::Result<std::string> import_settings(const RunningSettings& running, const file_choice::DialogHost& host);
[[nodiscard]] core::Result<std::string> export_settings(const RunningSettings& running, const file_choice::DialogHost& host);

}  // namespace vorbellix::settings::import_export
