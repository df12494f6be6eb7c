/*
 * Brings the data folder to the present layout before settings and profiles are read from it.
 * run_data_folder_steps fixes the order: take over the predecessor's folder, lock, convert the
 * single-profile layout, migrate the profiles. The first two conversions look at what is on disk
 * to see whether they apply, so they do nothing on a folder already converted. A step that fails
 * does not stop the later ones, and the returned Handoff tells what was done.
 */
#include "launcher/startup.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "text/utf8.hpp"

namespace vorbellix::launcher::startup {

namespace fs = std::filesystem;

namespace {

using core::fs::exists_following;
using core::fs::is_dir_following;

void err_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}


// Invalid UTF-8 is shown with replacement characters.
std::string display_name(const fs::path& name) { return text::lossy_utf8(name.native()); }

// Taken by every process around the data-folder steps, so two processes started together decide
// on one profiles index and one set of profile folders.
constexpr const char* kStepsLock = "profiles.lock";
}  // namespace

fs::path data_root() { return account::profiles::app_support_dir() / std::string(core::paths::kBundleId); }
fs::path predecessor_dir() {
  return account::profiles::app_support_dir() / std::string(core::paths::kPredecessorBundleId);
}
fs::path predecessor_login_item() { return core::paths::config_home() / "autostart" / "Quenderbrook.desktop"; }

bool take_over_predecessor_folder() {
  const fs::path root = data_root();
  const fs::path old = predecessor_dir();
  // A data root that exists, even an empty one, wins: the old folder is then left where it is and
  // never merged.
  if (exists_following(root)) return false;
  if (!is_dir_following(old)) return false;
  std::error_code ec;
  // Both folders share one parent, so this is a single rename and not a copy; the old path is gone
  // once it succeeds.
  fs::rename(old, root, ec);
  // A process started at the same moment may have moved it first.
  if (ec && exists_following(root)) return false;
  if (ec) {
    err_line(fmt::format("could not take over Quenderbrook's data at {}: {}", old.string(), core::fs::io_text(ec)));
    return false;
  }
  return true;
}

std::optional<LegacyMove> convert_single_profile_layout(const fs::path& root) {
  // Either file shows that the root already has profiles. This function writes profile.json itself
  // at the end, so the next launch stops here.
  if (exists_following(root / "profile.json") || exists_following(root / "profiles.json")) return std::nullopt;
  if (!is_dir_following(root)) return std::nullopt;

  // The name stays "local" unless settings.json holds an `account` object with a string `user_id`
  // that can be a folder name.
  std::string name = "local";
  if (auto text = core::fs::read_file(root / "settings.json")) {
    auto doc = core::json::parse(*text);
    if (doc && doc->is_object()) {
      auto acc = doc->find("account");
      if (acc != doc->end() && acc->is_object()) {
        auto uid = acc->find("user_id");
        // The id becomes part of a path below, so it has to pass this check before it is used.
        if (uid != acc->end() && uid->is_string() && account::profiles::valid_folder_name(uid->get<std::string>()))
          name = uid->get<std::string>();
      }
    }
  }

  const fs::path folder = root / "accounts" / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    err_line(fmt::format("could not make the profile folder {}: {}", folder.string(), core::fs::io_text(ec)));
    return std::nullopt;
  }

  // Names that stay in the root. "accounts" contains the target folder and cannot be moved into
  // itself, and a moved lock file would let another process create and lock a new one at the old
  // path.
  static const char* const kKept[] = {"models",       "catalog",       "accounts", "profiles",
                                      "profile.json", "profiles.json", kKeychainMarker, kStepsLock};
  std::uint64_t moved = 0;
  // The names are collected before the first move, because a directory iterator makes no promise
  // about entries that are renamed away while it runs.
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path().filename());
  if (ec) entries.clear();
  for (const auto& entry : entries) {
    bool kept = false;
    for (const char* k : kKept) kept = kept || entry.native() == k;
    if (kept) continue;
    // An error code for each entry lets one failed move be reported while the rest go on; `moved`
    // counts only the successes.
    std::error_code rec;
    fs::rename(root / entry, folder / entry, rec);
    if (rec) {
      err_line(fmt::format("could not move {} into the profile: {}", display_name(entry), core::fs::io_text(rec)));
      continue;
    }
    ++moved;
  }

  fs::create_directories(root, ec);
  core::json::OrderedJson doc = core::json::OrderedJson::object();
  // With `user_id` "u1" the files are in accounts/u1 and this reads "u1", the folder name without
  // its path.
  doc["active"] = name;
  const fs::path pj = root / "profile.json";
  if (auto w = core::fs::write_atomic(pj, core::json::pretty(doc)); !w || ec)
    err_line(fmt::format("could not write {}: {}", pj.string(), ec ? core::fs::io_text(ec) : w.error().message()));

  return LegacyMove{name, moved};
}

Handoff run_data_folder_steps() {
  Handoff handoff;
  // This has to precede create_dirs: once the data root exists, the takeover declines.
  handoff.took_over_predecessor = take_over_predecessor_folder();
  const fs::path root = data_root();
  // The lock file needs the folder; one made only for it holds no old layout to convert.
  const bool existed = is_dir_following(root);
  // Declared outside the branches so that a lock taken below is held until the function returns,
  // through both the conversion and the migration.
  std::optional<core::fs::FileLock> lock;
  if (auto d = core::fs::create_dirs(root); !d) {
    err_line(fmt::format("could not make {}: {}", root.string(), d.error().message()));
  } else if (auto l = core::fs::FileLock::on_file(root / kStepsLock); !l) {
    err_line(fmt::format("could not lock {}: {}", l.error().path.string(), l.error().message()));
  } else {
    lock = std::move(*l);
  }
  // Converting before migrating means that migrate_before_launch finds the account folder and its
  // profile.json in place.
  if (existed) handoff.legacy_move_report = convert_single_profile_layout(root);
  auto m = account::profiles::migrate_before_launch(root, core::SystemClock{});
  if (m && (m->created_index || m->moved_dirs > 0 || m->failed_dirs > 0 || m->removed_dirs > 0))
    handoff.migration_report = *m;
  return handoff;
}

std::string fmt_migration_report(const account::profiles::Migration& m) {
  // The doubled braces print as single ones.
  return fmt::format("Migration {{ created_index: {}, moved_dirs: {}, failed_dirs: {}, removed_dirs: {} }}",
                     m.created_index, m.moved_dirs, m.failed_dirs, m.removed_dirs);
}

}  // namespace vorbellix::launcher::startup
