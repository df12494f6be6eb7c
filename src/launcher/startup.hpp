#pragma once
// The data-folder steps that main runs before anything else, and the values they hand to the
// set-up step for its log lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <mutex>
#include <optional>
#include <string>

#include "account/profiles.hpp"
#include "core/threads.hpp"

namespace vorbellix::secrets {
class SecretStore;
}

namespace vorbellix::launcher::startup {

struct LegacyMove {
  std::string profile;
  std::uint64_t moved = 0;
  bool operator==(const LegacyMove&) const = default;
};

// What the data-folder steps did in this launch. Main keeps it and hands it to the shell, whose
// set-up step logs it; nothing writes it after the steps.
struct Handoff {
  // The predecessor's folder was moved in this launch.
  bool took_over_predecessor = false;
  std::optional<LegacyMove> legacy_move_report = {};
  // Only a migration that wrote the index or counted a folder.
  std::optional<account::profiles::Migration> migration_report = {};
};

// "com.brindlet.vorbellix" in the Application Support folder.
std::filesystem::path data_root();
// "com.brindlet.quenderbrook" beside it.
std::filesystem::path predecessor_dir();
// The predecessor's login item (its XDG autostart entry).
std::filesystem::path predecessor_login_item();
inline constexpr const char* kKeychainMarker = ".keys-from-quenderbrook";

// Moves the predecessor's data folder to the data root when only the old one exists; true when it
// was moved.
bool take_over_predecessor_folder();
// Turns the oldest layout (a profile's files directly in the data root) into one account folder
// with a profile.json naming it; what was moved, when it ran.
std::optional<LegacyMove> convert_single_profile_layout(const std::filesystem::path& root);
// The three steps in their order, run for every command word.
Handoff run_data_folder_steps();

// "Migration { created_index: true, moved_dirs: 1, failed_dirs: 0, removed_dirs: 0 }"
std::string fmt_migration_report(const account::profiles::Migration& m);
// Set-up half: logs what main did, runs `between` (the set-up step's own report), then removes the
// predecessor's login item.
void report_and_remove_login_item(const Handoff& handoff, const std::function<void()>& between = {});

// Copies the predecessor's secrets in `store` once, logs the count, writes the marker, then runs
// `retire_gmail` (the retirement of the older Gmail connection). A takeover that quitting cut short
// (the secret store's waits end at quit) writes no marker, so the next launch runs it again; what
// was copied is kept.
void take_over_keychain(secrets::SecretStore& store, const std::filesystem::path& marker, std::stop_token stop = {},
                        const std::function<void()>& retire_gmail = {});
// Starts take_over_keychain on a thread of `workers` unless the marker exists, in which case it
// runs `retire_gmail` at once.
void start_keychain_takeover(core::threads::Workers& workers, std::shared_ptr<secrets::SecretStore> store,
                             std::function<void()> retire_gmail = {});

}  // namespace vorbellix::launcher::startup
