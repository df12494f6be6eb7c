#pragma once
// The errors of the settings file and of bringing an older document forward.
#include <filesystem>
#include <string>

#include "settings/migrate.hpp"

namespace vorbellix::settings {

struct SettingsError {
  enum class Kind { Read, Write, Parse, Migrate };
  Kind kind = Kind::Read;
  std::filesystem::path path;  // Read, Write
  std::string detail;          // Read, Write: the I/O error's text; Parse: the JSON reader's message
  migrate::MigrateError migration_error;  // Migrate

  static SettingsError read(std::filesystem::path p, std::string io) { return {Kind::Read, std::move(p), std::move(io), {}}; }
  static SettingsError write(std::filesystem::path p, std::string io) { return {Kind::Write, std::move(p), std::move(io), {}}; }
  static SettingsError parse(std::string msg) { return {Kind::Parse, {}, std::move(msg), {}}; }
  static SettingsError migration(migrate::MigrateError e) { return {Kind::Migrate, {}, {}, std::move(e)}; }
  std::string message() const;
};

}  // namespace vorbellix::settings
