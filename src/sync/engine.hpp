#pragma once
// The sync engine as the start-up and quit paths see it: a once-only slot that the
// set-up step fills, whether the engine has an open store, and the flush of the queued changes
// that a quit waits for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/guarded.hpp"

namespace vorbellix::sync::engine {

// When the next sync run is due and when focus on the main window last led to a check; both
// monotonic instants, none until first set. Held under the engine's schedule lock.
struct Schedule {
  std::optional<std::chrono::steady_clock::time_point> next_due;
  std::optional<std::chrono::steady_clock::time_point> last_focus_check;
};

inline constexpr std::chrono::seconds kFocusCheckInterval{60};

class SyncEngine {
 public:
  explicit SyncEngine(std::chrono::steady_clock::duration focus_check_interval = kFocusCheckInterval)
      : focus_check_interval_(focus_check_interval) {}
  virtual ~SyncEngine() = default;
  core::Guarded<Schedule>& schedule() { return schedule_; }
  std::chrono::steady_clock::duration focus_check_interval() const { return focus_check_interval_; }
  // Wakes the timer task, which runs a cycle once the due time has come.
  virtual void wake_timer() {}
  // Whether a sync store is open (sync on and set up).
  virtual bool has_sync_store() const = 0;
  // Writes the queued changes into the store and pushes the dirty records, within the engine's own
  // time limit.
  [[nodiscard]] virtual core::Status flush_queued_changes(std::string_view reason) = 0;

 private:
  core::Guarded<Schedule> schedule_{"sync schedule"};
  const std::chrono::steady_clock::duration focus_check_interval_;
};

// Asks for a run as soon as possible: the due time becomes now unless an earlier one is set (a
// poisoned schedule lock leaves it), then the timer task is woken.
void with_locked_flag(SyncEngine& engine);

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

// Flushes with the reason "quit" when there is an engine (logging a failure), then calls
// `exit_with(code)` in every case. Runs as a task on the task runtime.
void quit_flush_task(const std::shared_ptr<SyncEngine>& engine, std::int32_t code,
                     const std::function<void(std::int32_t)>& exit_with);

}  // namespace vorbellix::sync::engine
