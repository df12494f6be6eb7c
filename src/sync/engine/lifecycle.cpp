// The engine's lifecycle: start and stop of sync, the entry check, the schedule and its timer
// task, the flush at quit and profile switch, and the store's publication to capture.
#include <algorithm>

#include "account/profile_keychain.hpp"
#include "account/runtime.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "meeting/store/session_db.hpp"
#include "secrets/keychain.hpp"
#include "sync/capture.hpp"
#include "sync/engine/engine.hpp"
#include "sync/keychain.hpp"

namespace vorbellix::sync::engine {

namespace {

std::string keychain_refusal(const std::string& text) { return "the Keychain refused the sync key: " + text; }

// The application state (and with it the account runtime) is gone.
constexpr std::string_view kNoSecretStore = "the secret store is closed";

}  // namespace

// The flag is set under the mutex, so a notification that arrives before the task starts waiting
// is not lost: the next wait returns at once.
void WakeSignal::notify() {
  {
    std::lock_guard<std::mutex> l(m_);
    pending_ = true;
  }
  cv_.notify_all();
}

// Returns on a notification or when the step ends, and clears the flag, so several notifications
// before one wait count as one. A return does not mean that anything is due: with a limit of five
// hours it comes back after one, and timer_task then works out the remaining time again.
void WakeSignal::wait(std::optional<std::chrono::steady_clock::duration> limit) {
  std::unique_lock<std::mutex> l(m_);
  if (limit) {
    // A far due time is waited for in steps, so no deadline overflows.
    const auto step = std::min<std::chrono::steady_clock::duration>(*limit, std::chrono::hours(1));
    cv_.wait_for(l, step, [&] { return pending_; });
  } else {
    cv_.wait(l, [&] { return pending_; });
  }
  pending_ = false;
}

// Fills in the database path and the three key functions and leaves the rest of the host as given.
// The closures keep the runtime source, not a runtime, and ask it on each call, so once the
// runtime is gone they return an error instead of holding it alive.
EngineHost profile_host(EngineHost h, account::RuntimeSource runtime) {
  const std::string item(keychain::kMasterKeyItem);
  h.db_path = [] { return sync_db_path(); };
  h.read_key = [item, runtime]() -> std::expected<std::optional<std::string>, std::string> {
    const auto rt = runtime ? runtime() : nullptr;
    if (!rt) return std::unexpected(std::string(kNoSecretStore));
    auto got = account::profile_keychain::get_scoped(*rt, item);
    if (got) return std::optional<std::string>(std::move(*got));
    // A missing item is a normal result, not an error: start_sync turns it into KeyMissing, but a
    // real refusal into a Keychain failure.
    if (got.error().kind == secrets::keychain::KeychainError::Kind::NotFound) return std::optional<std::string>();
    return std::unexpected(secrets::keychain::error_text(got.error()));
  };
  h.write_key = [runtime](const std::string& user_id, std::span<const std::uint8_t, 32> key,
                          std::uint32_t version) -> std::expected<void, std::string> {
    const auto rt = runtime ? runtime() : nullptr;
    if (!rt) return std::unexpected(std::string(kNoSecretStore));
    return keychain::store_master_key(*rt, user_id, key, version);
  };
  h.delete_key = [item, runtime]() -> std::expected<void, std::string> {
    const auto rt = runtime ? runtime() : nullptr;
    // The refusal text is added here, while read_key returns the bare error because start_sync
    // adds the text itself.
    if (!rt) return std::unexpected(keychain_refusal(std::string(kNoSecretStore)));
    auto r = account::profile_keychain::delete_scoped(*rt, item);
    // Deleting an item that is not there counts as success, so the call can be repeated.
    if (!r && r.error().kind != secrets::keychain::KeychainError::Kind::NotFound)
      return std::unexpected(keychain_refusal(secrets::keychain::error_text(r.error())));
    return {};
  };
  return h;
}

bool Engine::has_sync_store() const { return sync_store(*this) != nullptr; }

// Hands out a copy of the handle taken under the lock. A null result means that sync has no open
// store, or that the lock could not be had.
StoreHandle sync_store(const Engine& e) {
  auto g = e.store.lock();
  return g ? **g : nullptr;
}

settings::Settings settings_now(Engine& e) {
  auto parts = e.host.parts ? e.host.parts() : nullptr;
  if (!parts) return settings::default_settings();
  auto g = parts->apply.settings.lock();
  return g ? **g : settings::default_settings();
}

// Points capture at the store, or detaches it when the store is null. The places are updated one
// after another, each under its own lock, so no two of these locks are held together.
void publish_store(Engine& e, const StoreHandle& store) {
  auto parts = e.host.parts ? e.host.parts() : nullptr;
  if (!parts) return;
  if (auto g = parts->current_store.lock()) **g = store;
  const capture::Handle handle = store ? store->capture_handle() : nullptr;
  if (auto g = parts->apply.history.lock(); g && (*g)->has_value()) (**g)->capture = handle;
  if (auto g = meeting::store::db(parts->apply.meetings)) (**g)->sync = handle;
}

// The waker holds only a weak reference, because the engine owns the store and a strong one would
// form a cycle. It is set before the store is published, so that the first captured change can
// already schedule a push.
void attach_store(Engine& e, StoreHandle store) {
  std::weak_ptr<Engine> weak = e.weak_from_this();
  store->changes().set_waker([weak] { schedule_soon(weak); });
  publish_store(e, store);
  if (auto g = e.store.lock()) **g = std::move(store);
}

void close_sync_store(Engine& e) {
  // Raising the generation retires the running timer task: it sees a number other than its own at
  // its next check and ends. The notification below wakes it if it is waiting.
  e.generation.fetch_add(1);
  if (auto s = e.schedule().lock()) {
    (*s)->push_due.reset();
    (*s)->full_due.reset();
    (*s)->failures = 0;
    (*s)->request.reset();
    (*s)->check_status = false;
  }
  e.wake->notify();
  StoreHandle taken;
  // The handle is taken out under the lock, so a second close finds null and stops before the
  // detaching below.
  if (auto g = e.store.lock()) taken = std::exchange(**g, nullptr);
  if (!taken) return;
  taken->changes().set_waker({});
  publish_store(e, nullptr);
}

Result<std::optional<std::string>> bootstrap_state(SyncStore& store) {
  auto conn = store.connection().lock();
  if (!conn) return std::unexpected(SyncStoreError::unavailable());
  return meta_get(**conn, "bootstrap_state");
}

// Can be called again at any time, since it first closes the store that is open. Each early return
// sets the status that explains it and leaves the engine without a store.
void start_sync(Engine& e) {
  std::lock_guard<std::timed_mutex> run(e.run_lock);
  close_sync_store(e);
  if (!settings_now(e).sync.enabled) return refresh_status(e, SyncPhase::Off, std::nullopt);
  const auto account = account_context(e);
  if (!account.user_id) return refresh_status(e, SyncPhase::Paused, SyncFailure::SignedOut);
  auto item = e.host.read_key();
  if (!item) {
    core::log::warn(kLogTarget, "sync: {}", keychain_refusal(item.error()));
    return refresh_status(e, SyncPhase::Error, SyncFailure::Keychain);
  }
  std::optional<keychain::MasterKeyRecord> key;
  if (*item) {
    key = keychain::parse_master_key_record(**item);
    if (!key) core::log::warn(keychain::kLogTarget, "sync: the Keychain's sync key is unreadable");
  }
  // A key that belongs to another account counts as missing: with user A's record in the Keychain
  // and user B signed in, sync pauses instead of opening the store with A's key.
  if (!key || key->user_id != *account.user_id) return refresh_status(e, SyncPhase::Paused, SyncFailure::KeyMissing);
  auto opened = open_sync_store_at(e.host.db_path(), e.clock, key->key, key->key_version, account.device_id, false);
  if (!opened) {
    core::log::warn(kLogTarget, "sync: could not resume: {}", opened.error().message());
    return refresh_status(e, SyncPhase::Error, SyncFailure::Local);
  }
  attach_store(e, std::move(*opened));
  refresh_status(e, SyncPhase::Idle, std::nullopt);
  // The due times are set before the task starts, so its first pass finds work at once.
  mark_due_now(e);
  spawn_timer(e);
}

// With force, a pause for Revoked or SyncOff is passed over, but a signed-out account still
// refuses. A SignedOut pause does not block by itself, because the account is looked up afresh
// each time.
bool can_sync(Engine& e, bool force) {
  const auto s = status_snapshot(e);
  if (!force && s.state == SyncPhase::Paused &&
      (s.error_code == SyncFailure::Revoked || s.error_code == SyncFailure::SyncOff))
    return false;
  if (!account_context(e).user_id) {
    refresh_status(e, SyncPhase::Paused, SyncFailure::SignedOut);
    return false;
  }
  return true;
}

// With both times at now, the next pass of the timer task does a run that checks the status and
// pulls.
void mark_due_now(Engine& e) {
  if (auto s = e.schedule().lock()) {
    const auto now = e.clock->steady();
    (*s)->check_status = true;
    (*s)->push_due = now;
    (*s)->full_due = now;
  }
  e.wake->notify();
}

// Gives the new task its own generation, which also retires the one before it. fetch_add returns
// the old value, hence the + 1: from generation 4 the counter goes to 5 and the task gets 5. The
// number rises even when the timer is disabled.
void spawn_timer(Engine& e) {
  const std::uint64_t g = e.generation.fetch_add(1) + 1;
  if (!e.settings.timer_enabled) return;
  std::weak_ptr<Engine> weak = e.weak_from_this();
  core::Runtime::global().spawn([weak, g] { timer_task(weak, g); });
}

void schedule_soon(const std::weak_ptr<Engine>& weak) {
  const auto e = weak.lock();
  if (!e) return;
  const auto at = e->clock->steady() + e->settings.push_delay;
  // An earlier due time is kept, so steady editing cannot put the push off: with a delay of 5 s,
  // changes at 0 s and 3 s are pushed at 5 s, not 8 s.
  if (auto s = e->schedule().lock()) set_earlier((*s)->push_due, at);
  e->wake->notify();
}

// Does not notify, so a waiting task sees the new time at its next wake-up. When called during a
// run of the timer task, the schedule is read again right after that run.
void schedule_after(Engine& e, std::chrono::milliseconds delay) {
  if (auto s = e.schedule().lock()) set_earlier((*s)->full_due, e.clock->steady() + delay);
}

// The generation is raised before the request is stored, so an older task that checks its number
// afterwards leaves the request to the new one. A request not yet taken is replaced.
void request_run(Engine& e, RunRequest request) {
  spawn_timer(e);
  if (auto s = e.schedule().lock()) (*s)->request = request;
  e.wake->notify();
}

void timer_task(const std::weak_ptr<Engine>& weak, std::uint64_t g) {
  for (;;) {
    std::optional<RunRequest> run;
    std::optional<std::chrono::steady_clock::duration> wait;
    {
      const auto e = weak.lock();
      if (!e) return;
      if (e->generation.load() != g) {
        // The wake-up this task took may have been meant for the newer generation's task.
        e->wake->notify();
        return;
      }
      const auto now = e->clock->steady();
      std::optional<Instant> due;
      bool has_request = false;
      if (auto s = e->schedule().lock()) {
        has_request = (*s)->request.has_value();
        if ((*s)->push_due) due = (*s)->push_due;
        // The earlier of the two times decides how long to wait.
        if ((*s)->full_due) set_earlier(due, *(*s)->full_due);
      }
      if (has_request || (due && *due <= now)) {
        // The schedule is locked anew, so what was due may have been cleared meanwhile. Then run
        // stays empty and the task goes on to wait.
        if (auto s = e->schedule().lock()) {
          auto& sch = **s;
          // An explicit request stands in for everything scheduled, so both due times and the
          // status check are dropped with it.
          if (sch.request) {
            run = *sch.request;
            sch.request.reset();
            sch.push_due.reset();
            sch.full_due.reset();
            sch.check_status = false;
          } else {
            const bool push_due = sch.push_due && *sch.push_due <= now;
            const bool full_due = sch.full_due && *sch.full_due <= now;
            if (push_due || full_due) {
              if (push_due) sch.push_due.reset();
              if (full_due) sch.full_due.reset();
              // Only a full due time brings a pull. With now at 100, a push due at 90 and a full
              // run due at 130, this run does not pull and the 130 stays scheduled.
              run = RunRequest{.check_status = sch.check_status, .pull = full_due, .phase = std::nullopt};
              sch.check_status = false;
            }
          }
        }
        if (run) {
          run_sync(*e, *run);
          // Starts over without waiting, since the run may have set new due times.
          continue;
        }
      } else if (due) {
        wait = *due - now;
      }
    }
    // No strong reference while waiting, so that the engine may go meanwhile.
    std::shared_ptr<WakeSignal> signal;
    {
      const auto e = weak.lock();
      if (!e || e->generation.load() != g) return;
      // Sharing the signal keeps it valid even if the engine goes during the wait. A notification
      // between the check above and the wait is kept in its flag.
      signal = e->wake;
    }
    signal->wait(wait);
  }
}

// Writes the queued changes to the store, tries one push within the limit, and returns how many
// records are still unpushed. Zero is also returned when there is no store or the count cannot be
// read.
std::size_t Engine::flush_queued_changes(std::string_view reason) {
  const auto store = sync_store(*this);
  if (!store) return 0;
  if (auto written = capture::write_queue(*store); !written)
    core::log::warn(kLogTarget, "sync: queued changes not written before the {}: {}", reason, written.error().message());
  if (can_sync(*this, false)) {
    // One deadline covers both waiting for run_lock and the push: with a limit of 3 s and a lock
    // obtained after 2 s, 1 s is left.
    const auto deadline = std::chrono::steady_clock::now() + settings.flush_limit;
    // The push runs as its own task, so that the flush can give up on it at the limit.
    struct Outcome {
      std::mutex m;
      std::condition_variable cv;
      std::optional<RunResult<PushSummary>> result;
      bool started = false;
    };
    // Shared, because the flush may return while the task is still pushing. The task also holds
    // the engine and the store for that time.
    auto outcome = std::make_shared<Outcome>();
    auto self = shared_from_this();
    core::Runtime::global().spawn([self, store, outcome, deadline] {
      std::unique_lock<std::timed_mutex> run(self->run_lock, std::defer_lock);
      // No result is left in this case, and the waiting flush gives up at the same deadline.
      if (!run.try_lock_until(deadline)) return;
      auto r = push_dirty(*store, *self, true);
      // Locked only after the push has ended, so a slow push cannot keep the flush from leaving at
      // its deadline.
      std::lock_guard<std::mutex> l(outcome->m);
      outcome->result = std::move(r);
      outcome->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(outcome->m);
    if (!outcome->cv.wait_until(l, deadline, [&] { return outcome->result.has_value(); })) {
      core::log::info(kLogTarget, "sync: the push at {} ran out of time", reason);
    } else if (*outcome->result) {
      core::log::info(kLogTarget, "sync: {} records pushed at {}", (*outcome->result)->accepted, reason);
    } else {
      core::log::info(kLogTarget, "sync: nothing pushed at {}: {}", reason, outcome->result->error().message());
    }
  }
  auto conn = store->connection().lock();
  if (!conn) return 0;
  auto n = count_dirty(**conn);
  return n ? static_cast<std::size_t>(*n) : 0;
}

// The time of switching on is recorded with the flag and cleared when sync is switched off. The
// settings are copied under the lock and the callback runs after its release, so the callback can
// lock them itself.
void set_sync_enabled(Engine& e, bool on) {
  auto parts = e.host.parts ? e.host.parts() : nullptr;
  if (!parts) return;
  settings::Settings snapshot = settings::default_settings();
  if (auto g = parts->apply.settings.lock()) {
    (*g)->sync.enabled = on;
    if (on)
      (*g)->sync.enabled_at = core::rfc3339::format_utc(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(e.clock->now()));
    else
      (*g)->sync.enabled_at.reset();
    snapshot = **g;
  }
  if (e.host.settings_changed) e.host.settings_changed(snapshot);
}

}  // namespace vorbellix::sync::engine
