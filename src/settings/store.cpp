#include "settings/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "settings/internal/adjust.hpp"
#include "core/try.hpp"
#include "settings/json_forms.hpp"
#include "settings/migrate.hpp"

namespace vorbellix::settings::store {

namespace stdfs = std::filesystem;
namespace cj = core::json;
namespace log = core::log;

namespace {

// settings.json -> settings.json.broken
stdfs::path beside(const stdfs::path& path, std::string_view extension) {
  stdfs::path p = path;
  p.replace_extension(std::string(".") + std::string(extension));
  return p;
}

// A document is current only when it is an object stamped with a whole version of at least 31.
bool is_current(const Json& doc) {
  if (!doc.is_object()) return false;
  auto it = doc.find("schema_version");
  return it != doc.end() && it->is_number_unsigned() && it->get<std::uint64_t>() >= kSchemaVersion;
}

struct Loaded {
  Settings settings;
  bool old = false;
};

core::Result<std::optional<Loaded>, SettingsError> read_settings_file(const stdfs::path& path) {
  auto bytes = core::fs::read_file(path);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<Loaded>{};
    return std::unexpected(SettingsError::read(path, bytes.error().message()));
  }
  auto doc = cj::parse(*bytes);
  if (!doc) return std::unexpected(SettingsError::parse(doc.error().message()));
  const bool old = !is_current(*doc);
  auto migrated = VX_TRY_AS(migrate::migrate(std::move(*doc)), SettingsError::migration);
  auto tree = settings_from_value(migrated);
  if (!tree) return std::unexpected(SettingsError::parse(tree.error().message()));
  return std::optional<Loaded>(Loaded{std::move(*tree), old});
}

void set_aside(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const stdfs::path broken = beside(path, "json.broken");
  if (::rename(path.c_str(), broken.c_str()) != 0) {
    log::error(kLogTarget, "could not set the broken settings aside: {}",
               core::fs::io_text(std::error_code(errno, std::system_category())));
    return;
  }
  log::warn(kLogTarget, "kept the unreadable settings at {}", broken.string());
}

// The folder exists: the caller made it, or read the file from it.
core::Result<void, SettingsError> write_file_unlocked(const stdfs::path& path, const Settings& s) {
  // A tree that cannot be written whole leaves the file as it was.
  auto text = serialize_settings_pretty(s);
  if (!text) return std::unexpected(SettingsError::write(path, text.error().message() + ": remove dictionary entries or snippets"));
  if (auto w = core::fs::write_atomic(path, *text); !w)
    return std::unexpected(SettingsError::write(w.error().path, w.error().message()));
  return {};
}

// Loads and saves of every process hold the lock of the folder that holds settings.json, so a
// load never sets aside a file that a save has just put in place, and saves land one at a time.
// The folder itself is locked so that a load creates nothing; without a folder there is no file.
std::optional<core::fs::FileLock> lock_folder_of(const stdfs::path& path) {
  auto lock = core::fs::FileLock::on_folder(path.parent_path().empty() ? stdfs::path(".") : path.parent_path());
  if (!lock) {
    if (!lock.error().not_found())
      log::warn(kLogTarget, "settings are used without the lock of {}: {}", lock.error().path.string(),
                lock.error().message());
    return std::nullopt;
  }
  return std::move(*lock);
}

}  // namespace

stdfs::path settings_path() { return core::paths::profile_data_dir() / "settings.json"; }

Settings load_settings() {
  const stdfs::path path = settings_path();
  const auto lock = lock_folder_of(path);
  // A save killed between writing its temporary file and the rename leaves the file behind; with
  // the lock held no save of any process is under way.
  if (lock) {
    if (const auto removed = core::fs::remove_left_temporaries(path))
      log::info(kLogTarget, "removed {} temporary file(s) of interrupted settings saves", removed);
  }
  auto loaded = read_settings_file(path);
  if (!loaded) {
    log::error(kLogTarget, "could not load settings: {}", loaded.error().message());
    set_aside(path);
    return default_settings();
  }
  if (!*loaded) return default_settings();

  Settings s = std::move((*loaded)->settings);
  bool changed = false;
  changed |= adjust::refresh_shipped_transforms(s);
  changed |= adjust::repair_shortcuts(s);
  changed |= switch_on_accounts(s.account);

  const bool old = (*loaded)->old;
  if (old) log::info(kLogTarget, "settings migrated forward to schema v{}", kSchemaVersion);
  if (changed) log::info(kLogTarget, "shipped transform prompts or clashing shortcuts brought up to date");
  if (old || changed) {
    if (auto w = write_file_unlocked(path, s); !w)
      log::error(kLogTarget, "could not write the migrated settings back: {}", w.error().message());
  }
  return s;
}

core::Result<void, SettingsError> write_settings_file(const stdfs::path& path, const Settings& s) {
  if (path.has_parent_path()) {
    if (auto d = core::fs::create_dirs(path.parent_path()); !d)
      return std::unexpected(SettingsError::write(d.error().path, d.error().message()));
  }
  const auto lock = lock_folder_of(path);
  return write_file_unlocked(path, s);
}

void save_settings(const Settings& s) {
  if (auto w = write_settings_file(settings_path(), s); !w)
    log::error(kLogTarget, "could not save settings: {}", w.error().message());
}

}  // namespace vorbellix::settings::store
