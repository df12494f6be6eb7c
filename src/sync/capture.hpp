#pragma once
// The capture queue: stores hand every changed row to the open sync store as a CapturedChange,
// and the engine picks the queue up on its own task after being woken. The queue lives only in
// memory; the engine writes it into sync.sqlite before it pushes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix::sync::capture {

// One record as a changed object produces it now.
struct CapturedRecord {
  std::optional<std::int64_t> created_ms;  // the object's creation time in Unix milliseconds
  vorbellix_sync::Envelope envelope;

  bool operator==(const CapturedRecord&) const = default;
};

// One changed object: key "<kind>:<sync id>" and every record it consists of now. No records
// means the object is gone, and all its stored records become tombstones.
struct CapturedChange {
  std::string key;
  std::vector<CapturedRecord> records;

  bool deletion() const { return records.empty(); }
  bool operator==(const CapturedChange&) const = default;
};

// The open sync store's change queue and the engine's waker. Stores hold it through a shared
// handle while sync runs; the lock order is the store's own lock first, then this queue's.
class ChangeQueue {
 public:
  ChangeQueue() : changes_("sync change queue"), waker_("sync waker") {}

  // The engine's callback; it schedules a sync cycle soon.
  void set_waker(std::function<void()> waker);
  // Everything queued so far, oldest first, leaving the queue empty.
  std::vector<CapturedChange> take_all();
  // A copy of the queue, oldest first.
  std::vector<CapturedChange> pending();

 private:
  friend void queue_change(ChangeQueue& store, CapturedChange change);
  friend void wake_engine(ChangeQueue& store);

  core::Guarded<std::vector<CapturedChange>> changes_;
  core::Guarded<std::shared_ptr<const std::function<void()>>> waker_;
};

using Handle = std::shared_ptr<ChangeQueue>;

// Appends the change (dropped silently when the queue's lock is poisoned), then wakes the engine.
void queue_change(ChangeQueue& store, CapturedChange change);
// Calls the waker, outside every lock, when one is attached.
void wake_engine(ChangeQueue& store);

}  // namespace vorbellix::sync::capture
