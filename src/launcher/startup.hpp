#pragma once
// The data-folder steps that main runs before anything else, and the values they hand to the
// set-up step for its log lines.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <mutex>
#include <optional>
#include <string>

#include "account/profiles.hpp"
#include "core/threads.hpp"

namespace vorbellix::launcher::startup {

struct LegacyMove {
  std::string profile;
  std::uint64_t moved = 0;
  bool operator==(const LegacyMove&) const = default;
};

// Set when the predecessor's folder was moved in this launch.
extern std::atomic<bool> took_over_predecessor;
std::optional<LegacyMove> legacy_move_report();
void set_legacy_move_report(std::optional<LegacyMove> r);
std::optional<account::profiles::Migration> migration_report();
void set_migration_report(std::optional<account::profiles::Migration> r);

// "com.brindlet.vorbellix" in the Application Support folder.
std::filesystem::path data_root();
// "com.brindlet.quenderbrook" beside it.
std::filesystem::path predecessor_dir();
// The predecessor's login item (its XDG autostart entry).
std::filesystem::path predecessor_login_item();
inline constexpr const char* kKeychainMarker = ".keys-from-quenderbrook";

// Moves the predecessor's data folder to the data root when only the old one exists.
void take_over_predecessor_folder();
// Turns the oldest layout (a profile's files directly in the data root) into one account folder
// with a profile.json naming it.
void convert_single_profile_layout(const std::filesystem::path& root);
// The three steps in their order, run for every command word.
void run_data_folder_steps();

// "Migration { created_index: true, moved_dirs: 1, failed_dirs: 0, removed_dirs: 0 }"
std::string fmt_migration_report(const account::profiles::Migration& m);
// Set-up half: logs what main did, runs `between` (the set-up step's own report), then removes the
// predecessor's login item.
void report_and_remove_login_item(const std::function<void()>& between = {});

// Copies the predecessor's secrets once, logs the count, writes the marker, then retires the older
// Gmail connection. A takeover that quitting cut short (the secret store's waits end at quit) writes
// no marker, so the next launch runs it again; what was copied is kept.
void take_over_keychain(const std::filesystem::path& marker, std::stop_token stop = {});
// Starts take_over_keychain on a thread of `workers` unless the marker exists.
void start_keychain_takeover(core::threads::Workers& workers);

}  // namespace vorbellix::launcher::startup
