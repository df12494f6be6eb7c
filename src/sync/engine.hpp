#pragma once
// The sync engine as the start-up and quit paths see it: a once-only, process-wide slot that the
// set-up step fills, whether the engine has an open store, and the flush of the queued changes
// that a quit waits for.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"

namespace vorbellix::sync::engine {

class SyncEngine {
 public:
  virtual ~SyncEngine() = default;
  // Whether a sync store is open (sync on and set up).
  virtual bool has_sync_store() const = 0;
  // Writes the queued changes into the store and pushes the dirty records, within the engine's own
  // time limit.
  virtual core::Status flush_queued_changes(std::string_view reason) = 0;
};

// The published engine; nothing before the set-up step created it.
std::shared_ptr<SyncEngine> engine();
// Fills the slot once; later calls leave the first engine in place and answer false.
bool publish(std::shared_ptr<SyncEngine> engine);
// Empties the slot again; only tests, which fake the engine, do this.
void clear_for_tests();

// Whether the engine yields an open sync store.
bool sync_store(const SyncEngine& engine);

// Flushes with the reason "quit" when the engine exists (logging a failure), then calls
// `exit_with(code)` in every case. Runs as a task on the task runtime.
void quit_flush_task(std::int32_t code, const std::function<void(std::int32_t)>& exit_with);

}  // namespace vorbellix::sync::engine
