#pragma once
// The account area's state and the services it borrows from the rest of the application. The launch
// makes one `Runtime` holding the profile it resolved and the secret store it opened and hands it to
// the application's state; the set-up step replaces the state's with one that also has the
// application's hooks (and the same store). Whoever needs the account reads the state's runtime at
// that moment; tests make their own.
//
// Account tasks (sign-in polls, renewals, uploads, the event stream, the periodic refresh) run on
// threads of `Tasks`; every wait of a task ends early when the task is asked to stop, and the
// runtime's destruction stops and joins them all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "account/profiles.hpp"
#include "account/state.hpp"
#include "account/tokens.hpp"
#include "account/usage_types.hpp"
#include "core/clock.hpp"
#include "platform/url_opener.hpp"
#include "secrets/store.hpp"
#include "settings/account.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::account::avatar {
class PhotoClient;
}

namespace vorbellix::account {

using std::chrono::milliseconds;

// A notify-all wake-up: raising it ends every wait in progress; a wait that starts later does not
// see it.
class WakeUp {
 public:
  void raise();
  // Waits `period`, or until raised or stopped. False when stopped.
  bool wait(const std::stop_token& stop, milliseconds period);
  // How many times it was raised.
  std::uint64_t raised();

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  std::uint64_t raised_ = 0;
};

// Threads of the account's tasks. Finished threads are joined when the next task starts.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();
  void spawn(std::string name, std::function<void(std::stop_token)> body);
  // Waits until no task runs (tasks started meanwhile included).
  void wait_idle();
  void stop_all();

 private:
  struct Slot {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();
  std::mutex m_;
  std::condition_variable cv_;
  std::list<Slot> slots_;
  int running_ = 0;
  bool stopping_ = false;
};

// What the account needs of the sync engine, the settings and the dictation pipeline. Each hook
// may be left empty, which means the service is not there (no sync engine, for instance).
struct Hooks {
  // A snapshot of the settings' account section.
  std::function<settings::Account()> account_settings;
  // Sets the account section's user_id and email under the settings lock, then runs the
  // settings-change step (save, record for sync, "settings://changed").
  std::function<void(std::optional<std::string> user_id, std::optional<std::string> email)> set_account_keys;
  std::function<void(platform::Shell&)> spawn_account_sync;
  // Spawns the task that stops sync after a sign-out (only when the engine exists).
  std::function<void()> spawn_sync_stop;
  // The sync part of the sign-out command: closes the store, removes the profile's sync key and
  // sets the sync status; nothing without an engine.
  std::function<void()> sign_out_sync;
  // Writes and pushes sync's queued changes before a relaunch; how many records still wait.
  std::function<std::optional<std::size_t>()> flush_for_switch;
  std::function<void()> schedule_sync_now;
  // Lets go of a dictation that is only recording; false while a dictation is being finished or a
  // meeting runs.
  std::function<bool()> release_armed_press;
  // Whether a dictation (arming, recording or being finished) or a meeting is under way.
  std::function<bool()> dictation_or_meeting_running;
  // Restarts the application (the new process resolves its profile from profiles.json).
  std::function<void(platform::Shell&)> restart;
  // Downloads the account's provider photo into the data folder, then sends "account://changed".
  // Empty: the account's own download (avatar.hpp).
  std::function<void(platform::Shell&, std::string user_id, std::string url, std::string dir)> spawn_photo_download;
  // The secret-store names of every provider API key field, in the provider table's order,
  // without a profile's "#<id>".
  std::function<std::vector<std::string>()> provider_key_items;
  // Drops what the calendars hold in memory for a connected account ("google" or "outlook")
  // whose tokens a profile removal is about to delete. Empty while no calendar source runs.
  std::function<void(std::string_view kind, const std::string& account)> forget_calendar_account;
  // Every timed wait of an account task: the period, optionally cut short by a wake-up. False
  // when the task is to stop.
  std::function<bool(const std::stop_token&, milliseconds, WakeUp*)> wait;
};

// Where the device facts of a sign-in come from (files only, never child processes).
struct DeviceFiles {
  std::string os_release = "/etc/os-release";
  std::string machine_id = "/etc/machine-id";
  std::string hostname = "/etc/hostname";
};

struct Runtime {
  // `secrets` is the application's secret store and `clock` the application's clock; a test hands
  // in its own.
  explicit Runtime(profiles::RunningProfile running,
                   std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::SecretServiceStore>(),
                   std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The profile this process runs as. The launch resolves it once; a later runtime is made with
  // the same one.
  profiles::RunningProfile profile;
  // Where the account's session, the sign-in's device code and every profile's keychain items live.
  const std::shared_ptr<secrets::SecretStore> secrets;
  Hooks hooks;
  std::shared_ptr<platform::UrlOpener> opener;
  DeviceFiles device_files;
  // Wall time for the account's records and the tokens' expiry, monotonic time for its periods.
  const std::shared_ptr<const core::Clock> clock;
  // The provider photo's client; none: the system's resolver and certificates.
  std::shared_ptr<const avatar::PhotoClient> photo_client;

  AccountStateLock state;
  // Held for every read-modify-write of profiles.json in this process.
  std::mutex profiles_lock;
  tokens::SessionCache sessions;
  // Held for the whole of a session renewal, by every profile's renewal.
  std::mutex refresh_lock;
  std::atomic<std::uint64_t> sign_in_generation{0};
  WakeUp sign_in_wake;
  std::atomic<std::uint64_t> event_generation{0};
  usage::LedgerStore ledger;
  std::atomic<bool> upload_running{false};

  // Declared last: stopped and joined before anything they use goes away.
  Tasks tasks;
};

// The stop request of the account task running on this thread (none elsewhere).
std::stop_token current_stop();

// The hooks' waits with their defaults filled in.
bool wait_for(Runtime& rt, const std::stop_token& stop, milliseconds period, WakeUp* wake = nullptr);
settings::Account account_settings(Runtime& rt);

}  // namespace vorbellix::account
