#pragma once
// The sync engine: one per process, in the engine slot. It owns what sync keeps between two
// cycles: the open store while sync runs for the signed-in account, the status, the schedule of
// the next cycles, the run lock that keeps cycles, starts, stops and the key commands apart, and
// the pending recovery code.
//
// Threads and locks: every operation runs on a task of the task runtime (the start-up task, one
// timer task per generation, the flush, the account tasks and the command bodies). The run lock
// is the only lock held across calls to the sync service; it comes first. Then the capture lock,
// then the settings, history and meetings locks, then the store's connection lock. The store,
// status, schedule and pending-code locks are short, taken one at a time and never across a wait;
// "sync://state" is sent after the status lock is released.
//
//   auto engine = std::make_shared<Engine>(host, transport, EngineSettings{}, state.clock);
//   start_sync(*engine);                      // opens the store when this device holds the key
//   run_sync(*engine, RunRequest{.pull = true, .force = true});
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/runtime_source.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "settings/settings.hpp"
#include "sync/apply/apply.hpp"
#include "sync/bootstrap/bootstrap.hpp"
#include "sync/engine.hpp"
#include "sync/status.hpp"
#include "sync/store.hpp"
#include "sync/transport.hpp"

namespace vorbellix::sync::engine {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::sync::engine";
inline constexpr std::string_view kCommandsTarget = "vorbellix_lib::sync::commands";

// What the engine reaches of the application, made for each use from the live application state.
struct AppParts {
  std::shared_ptr<void> keep;  // holds the state the members point into for as long as they are used
  apply::ApplySources apply;
  bootstrap::Sources capture;
  StoreSlot& current_store;
};

struct AccountValues {
  std::optional<std::string> user_id;    // present only while an account is signed in
  std::optional<std::string> device_id;  // this device as registered with the account service
};

// The engine's ties to the application and the running profile.
struct EngineHost {
  // None once the application state is gone.
  std::function<std::shared_ptr<AppParts>()> parts;
  // The settings-change step: saves the settings, records them for sync, announces them.
  std::function<void(const settings::Settings&)> settings_changed;
  std::function<void(std::string_view event, const core::json::OrderedJson& payload)> emit;
  std::function<AccountValues()> account;
  // Asks the account service for this device's id while an account is signed in and none is known;
  // the next `account` holds it when it was found. May send a request; none when absent.
  std::function<void()> learn_device_id;
  // sync.sqlite of the running profile.
  std::function<std::filesystem::path()> db_path;
  // The secret store item "sync.master_key": its text or none, or the store's error text.
  std::function<std::expected<std::optional<std::string>, std::string>()> read_key;
  std::function<std::expected<void, std::string>(const std::string& user_id, std::span<const std::uint8_t, 32> key,
                                                 std::uint32_t key_version)>
      write_key;
  std::function<std::expected<void, std::string>()> delete_key;
};

// The host of the running application's profile: the profile-scoped secret store item and
// sync.sqlite in the profile's data folder; `parts`, `settings_changed`, `emit` and `account`
// are the caller's. The item is read in the secret store of the runtime `runtime` hands out at
// each use; with none, the key's reads and writes fail.
EngineHost profile_host(EngineHost partial, account::RuntimeSource runtime);

struct KdfOverride {
  std::uint32_t m_kib = 65'536;
  std::uint32_t t = 3;
  std::uint32_t p = 1;
};

// Fixed when the engine is built.
struct EngineSettings {
  std::chrono::milliseconds push_delay{2'000};        // a local change to the push-only cycle it asks for
  std::chrono::milliseconds full_interval{900'000};   // the next full cycle after a cycle
  std::chrono::milliseconds pending_push{60'000};     // the next push-only cycle while records stay dirty
  std::chrono::milliseconds retry_base{30'000};       // after a failed cycle; doubled per further failure
  std::chrono::milliseconds retry_longest{900'000};
  std::chrono::milliseconds flush_limit{5'000};       // the push of the flush at quit and profile switch
  std::uint64_t pull_page = 500;
  // Pages one pull takes at most: 500,000 records at the usual page size, far more than an account
  // holds, so only a service that never stops answering "more" reaches it.
  std::uint64_t max_pull_pages = 1'000;
  // Lines one cause of a dropped record writes per pull; the rest are counted in one line.
  std::size_t log_lines_per_cause = 5;
  std::uint64_t manifest_page = 5'000;
  std::size_t apply_chunk = 50;
  std::uint32_t min_passphrase_chars = 8;
  bool timer_enabled = true;
  std::optional<KdfOverride> kdf_override;  // new key copies in tests; none in the application
};

// Wakes the timer task; one wake-up given while nobody waits is kept for the next wait.
class WakeSignal {
 public:
  void notify();
  // Waits until woken or until `limit` of real time passed; consumes the kept wake-up.
  void wait(std::optional<std::chrono::steady_clock::duration> limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Engine final : public SyncEngine, public std::enable_shared_from_this<Engine> {
 public:
  Engine(EngineHost host, transport::SyncTransport transport, EngineSettings settings,
         std::shared_ptr<const core::Clock> clock)
      : host(std::move(host)), transport(std::move(transport)), settings(std::move(settings)), clock(std::move(clock)) {}
  // A timer task waiting on the signal wakes, finds the engine gone and ends.
  ~Engine() override { wake->notify(); }

  bool has_sync_store() const override;
  std::size_t flush_queued_changes(std::string_view reason) override;
  void wake_timer() override { wake->notify(); }

  // Fixed at construction.
  const EngineHost host;
  const transport::SyncTransport transport;
  const EngineSettings settings;
  const std::shared_ptr<const core::Clock> clock;  // wall time for the records, monotonic for the schedule

  const std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  std::timed_mutex run_lock;
  mutable core::Guarded<StoreHandle> store{"sync engine store"};
  core::Guarded<SyncStatus> status{"sync status"};
  std::atomic<std::uint64_t> generation{0};
  core::Guarded<std::optional<std::string>> pending_recovery_code{"sync recovery code"};
};

// ---- lifecycle ------------------------------------------------------------------------------------
StoreHandle sync_store(const Engine& engine);
// (Re)starts sync for the signed-in account; the outcome is the status.
void start_sync(Engine& engine);
// Stops sync and lets the store go; the status is the caller's to set.
void close_sync_store(Engine& engine);
// The entry check of every cycle and flush; may change the status.
bool can_sync(Engine& engine, bool force);
void mark_due_now(Engine& engine);
void spawn_timer(Engine& engine);
// The store's waker: a push-only cycle after the push delay.
void schedule_soon(const std::weak_ptr<Engine>& engine);
void schedule_after(Engine& engine, std::chrono::milliseconds delay);
void request_run(Engine& engine, RunRequest request);
void timer_task(const std::weak_ptr<Engine>& engine, std::uint64_t generation);
// Waker, current store for capture, the engine's store slot.
void attach_store(Engine& engine, StoreHandle store);
// Makes the store current for settings, history and meetings capture, or clears it.
void publish_store(Engine& engine, const StoreHandle& store);
// The sync section's `enabled` and `enabled_at`, then the settings-change step.
void set_sync_enabled(Engine& engine, bool on);
[[nodiscard]] Result<std::optional<std::string>> bootstrap_state(SyncStore& store);
// The settings as they are now; the defaults without an application.
settings::Settings settings_now(Engine& engine);

// ---- status ---------------------------------------------------------------------------------------
SyncStatus status_snapshot(Engine& engine);
AccountValues account_context(Engine& engine);
// The account values with this device's id, which is asked for first when an account is signed in
// and its id is not known yet: for the steps that cannot go on without it.
AccountValues account_with_device_id(Engine& engine);
// Sets phase and failure, brings `enabled` up to date and publishes on change.
void refresh_status(Engine& engine, SyncPhase phase, std::optional<SyncFailure> failure);
// Any change of fields under the status lock, with `enabled` brought up to date; published on change.
void update_status(Engine& engine, const std::function<void(SyncStatus&)>& change);
void emit_sync_status(Engine& engine, const SyncStatus& status);
void put_usage(SyncStatus& status, const transport::Usage& usage);

// ---- push -----------------------------------------------------------------------------------------
struct PushSummary {
  std::optional<transport::Usage> usage;
  std::uint64_t push_requests = 0;
  std::uint64_t accepted = 0;
  std::uint64_t stale = 0;
  std::uint64_t unrecognised = 0;
  std::uint64_t refused = 0;
  bool clock_ahead = false;
};

struct SyncRunError {
  enum class Kind { Store, Transport, CursorExpiredTwice };
  Kind kind = Kind::Store;
  std::optional<SyncStoreError> store;
  std::optional<transport::SyncTransportError> transport;
  std::string message() const;
  static SyncRunError of_store(SyncStoreError e) { return {Kind::Store, std::move(e), {}}; }
  static SyncRunError of_transport(transport::SyncTransportError e) { return {Kind::Transport, {}, std::move(e)}; }
};
template <class T>
using RunResult = std::expected<T, SyncRunError>;

// A run that ends on the sync store's error.
inline std::unexpected<SyncRunError> store_failure(SyncStoreError e) { return std::unexpected(SyncRunError::of_store(std::move(e))); }

inline constexpr std::size_t kPushBatch = 200;
inline constexpr int kPushPasses = 10'000;

// Callers hold the run lock.
[[nodiscard]] RunResult<PushSummary> push_dirty(SyncStore& store, Engine& engine, bool push_option);
[[nodiscard]] db::Result<std::uint64_t> count_dirty(db::Connection& conn);

// ---- cycle ----------------------------------------------------------------------------------------
struct PullOutcome {
  std::optional<transport::Usage> usage;
  std::uint64_t pages = 0;
  std::uint64_t applied = 0, kept = 0, opaque = 0, dropped = 0;
  bool settings_changed = false;
  bool cursor_expired = false;
};

void run_sync(Engine& engine, RunRequest request);
[[nodiscard]] RunResult<PullOutcome> pull(Engine& engine, SyncStore& store, const std::function<void()>& on_expired);
// Removes the rows the manifest does not list (never a dirty one); with `apply`, their local
// objects are deleted first. The number of rows removed.
[[nodiscard]] Result<std::size_t> reconcile_manifest(SyncStore& store,
                                                     const std::vector<transport::WireManifestEntry>& entries,
                                                     bool apply, apply::ApplyContext& ctx);
void set_phase(Engine& engine, SyncPhase phase);
// The delay before the next attempt after `failures` failed cycles, before the random factor.
std::chrono::milliseconds retry_delay(const EngineSettings& settings, std::uint32_t failures);

}  // namespace vorbellix::sync::engine
