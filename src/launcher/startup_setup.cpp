// The set-up half of the start-up steps: it runs in the full program once the log exists, so the
// command-line program, which only runs the data-folder steps, does not link the secret store.
#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "launcher/startup.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"

namespace vorbellix::launcher::startup {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vorbellix_lib";
}  // namespace

// Reports what the `handoff` found, runs `between`, then removes the predecessor's login item.
// Absent parts of the handoff are skipped without a line, and a failed removal is only logged.
void report_and_remove_login_item(const Handoff& handoff, const std::function<void()>& between) {
  if (handoff.took_over_predecessor) core::log::info(kTarget, "took over Quenderbrook's data directory ({})",
                                                     core::paths::kPredecessorBundleId);
  if (const auto& r = handoff.legacy_move_report)
    core::log::info(kTarget, "moved {} personal entries into the profile {}", r->moved, r->profile);
  if (const auto& m = handoff.migration_report) core::log::info(kTarget, "profiles: {}", fmt_migration_report(*m));
  if (between) between();
  const fs::path item = predecessor_login_item();
  struct stat st {};
  // `lstat` looks at the entry itself and not at what it links to, so a symlink whose target is
  // gone is still found and removed. When it fails, as it does with no such entry, the step ends
  // without logging.
  if (::lstat(item.c_str(), &st) != 0) return;
  std::error_code ec;
  fs::remove(item, ec);
  if (ec) core::log::warn(kTarget, "could not remove Quenderbrook's login item: {}", core::fs::io_text(ec));
  else core::log::info(kTarget, "removed Quenderbrook's login item");
}

// Order matters here: the copy comes first, then the marker, then `retire_gmail`. A copy cut short
// returns before both, so `start_keychain_takeover` finds no marker at the next launch and starts
// the copy again.
void take_over_keychain(secrets::SecretStore& store, const fs::path& marker, std::stop_token stop,
                        const std::function<void()>& retire_gmail) {
  const auto takeover = secrets::keychain::copy_predecessor_items(store, stop);
  core::log::info(kTarget, "took over {} keyring entries from Quenderbrook", takeover.copied);
  if (takeover.cut_short) {
    core::log::info(kTarget, "the keyring takeover was cut short by quitting; it runs again at the next launch");
    return;
  }
  // The empty file counts by its existence alone. If it can't be written, this run still goes on
  // to `retire_gmail`, and the next launch repeats the copy.
  if (auto w = core::fs::write_file(marker, ""); !w)
    core::log::warn(kTarget, "could not record the keyring takeover: {}", w.error().message());
  if (retire_gmail) retire_gmail();
}

void start_keychain_takeover(core::threads::Workers& workers, std::shared_ptr<secrets::SecretStore> store,
                             std::function<void()> retire_gmail) {
  const fs::path marker = data_root() / kKeychainMarker;
  // With the marker present no worker is started and `retire_gmail` runs on the caller's thread;
  // otherwise it runs on the worker's.
  if (core::fs::exists_following(marker)) {
    if (retire_gmail) retire_gmail();
    return;
  }
  workers.start("keychain-takeover", [marker, store = std::move(store),
                                      retire_gmail = std::move(retire_gmail)](std::stop_token stop) {
    // A copy cut short by quitting is made at the next launch.
    const secrets::CancelAtQuit cancellable;
    take_over_keychain(*store, marker, stop, retire_gmail);
  });
}

}  // namespace vorbellix::launcher::startup
