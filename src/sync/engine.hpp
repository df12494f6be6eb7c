#pragma once
// The sync engine as the start-up, window and quit paths see it: its schedule, a once-only slot
// that the set-up step fills, whether the engine has an open store, and the flush of the queued
// changes that a quit waits for. The engine itself is sync/engine/engine.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/guarded.hpp"
#include "sync/status.hpp"

namespace vorbellix::sync::engine {

using Instant = std::chrono::steady_clock::time_point;

// The options of one sync cycle.
struct RunRequest {
  bool bootstrap = false;     // pull first, then capture and push
  bool check_status = false;  // ask the service for the account's sync status first
  bool pull = false;          // pull after the push
  bool push_option = false;   // send young dictations and chat at once
  bool force = false;         // run even while paused with revoked or sync_off
  std::optional<SyncPhase> phase;  // shown while the cycle pushes and pulls; none shows pushing, pulling
  bool operator==(const RunRequest&) const = default;
};

// When the next cycles are due, on the monotonic clock. Held under the engine's schedule lock.
struct Schedule {
  std::optional<Instant> push_due;  // a cycle that pushes without pulling
  std::optional<Instant> full_due;  // a cycle that pushes and pulls
  std::uint32_t failures = 0;       // consecutive failed cycles
  std::optional<RunRequest> request;  // an explicit cycle waiting for the timer
  bool check_status = false;          // the next timer cycle first asks for the account's status
  std::optional<Instant> last_focus_check;  // when focus on the main window last asked for a cycle
};

// `due` becomes the earlier of its value and `at`; an absent one takes `at`.
inline void set_earlier(std::optional<Instant>& due, Instant at) {
  if (!due || at < *due) due = at;
}

inline constexpr std::chrono::seconds kFocusCheckInterval{60};

class SyncEngine {
 public:
  explicit SyncEngine(std::chrono::steady_clock::duration focus_check_interval = kFocusCheckInterval)
      : focus_check_interval_(focus_check_interval) {}
  virtual ~SyncEngine() = default;
  core::Guarded<Schedule>& schedule() { return schedule_; }
  std::chrono::steady_clock::duration focus_check_interval() const { return focus_check_interval_; }
  // Wakes the timer task, which runs a cycle once a due time has come.
  virtual void wake_timer() {}
  // Whether a sync store is open (sync on and set up).
  virtual bool has_sync_store() const = 0;
  // Writes the queued changes into the store and pushes the dirty records within the engine's
  // flush limit; the number of records still waiting afterwards.
  virtual std::size_t flush_queued_changes(std::string_view reason) = 0;

 private:
  core::Guarded<Schedule> schedule_{"sync schedule"};
  const std::chrono::steady_clock::duration focus_check_interval_;
};

// Asks for a full cycle as soon as possible: the full due time becomes `now` (monotonic) unless an
// earlier one is set (a poisoned schedule lock leaves it), then the timer task is woken.
void with_locked_flag(SyncEngine& engine, std::chrono::steady_clock::time_point now);

// The once-only slot the set-up step fills with the engine. The composition root owns it and
// registers it with the shell's state registry, where window events find it.
class EngineSlot {
 public:
  // The published engine; nothing before the set-up step created it.
  std::shared_ptr<SyncEngine> engine() const;
  // Fills the slot once; later calls leave the first engine in place and answer false.
  bool publish(std::shared_ptr<SyncEngine> engine);

 private:
  mutable std::mutex m_;
  std::shared_ptr<SyncEngine> engine_;
};

// Whether the engine yields an open sync store.
bool sync_store(const SyncEngine& engine);

// Flushes with the reason "quit" when there is an engine, then calls `exit_with(code)` in every
// case. Runs as a task on the task runtime.
void quit_flush_task(const std::shared_ptr<SyncEngine>& engine, std::int32_t code,
                     const std::function<void(std::int32_t)>& exit_with);

}  // namespace vorbellix::sync::engine
