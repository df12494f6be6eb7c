#pragma once
// Change capture. Row writers hand every changed row to the open sync store's queue as a
// CapturedChange and wake the engine; the queue lives only in memory until write_queue writes it
// into sync.sqlite in one transaction (before each push, at quit and during the full capture).
// Settings changes are recorded straight into sync.sqlite by record_settings. Both roads end in
// store_records, the one writer that stamps changed records, marks them dirty and turns records
// their object lost into tombstones.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "db/connection.hpp"
#include "settings/settings.hpp"
#include "sync/error.hpp"
#include "vorbellix_sync/ids.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix::sync {
class SyncStore;
}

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
  // The same, or nothing when the queue's lock is poisoned.
  std::optional<std::vector<CapturedChange>> take();
  // Puts changes taken before back in front of whatever was queued since, in their order; dropped
  // when the queue's lock is poisoned.
  void put_back(std::vector<CapturedChange> changes);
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

inline constexpr std::string_view kLogTarget = "vorbellix_lib::sync::capture";
// Parent key of every settings record.
inline constexpr std::string_view kSettingsParent = "settings";
// A dictation or chat record pushed before is pushed again for local edits only this long after
// its creation.
inline constexpr std::int64_t kEditWindowMs = 600'000;

// Writes every queued change in one transaction; the number of records that became dirty. On a
// failure the taken changes go back to the head of the queue, so the next write tries them again.
[[nodiscard]] Result<std::size_t> write_queue(SyncStore& store);
// The one writer of captured records under `parent`, inside the caller's transaction and under the
// connection lock the caller holds; the number of records that became dirty.
[[nodiscard]] Result<std::size_t> store_records(db::Connection& conn, SyncStore& store, std::string_view parent,
                                                const std::vector<CapturedRecord>& records);
// The time of a tombstone: "1970-01-01T00:00:00.000Z"; times outside years 0000 to 9999 are written as 0.
std::string tombstone_time_text(std::int64_t unix_ms);
// The next clock stamp of this device, stored as `hlc_last`.
[[nodiscard]] Result<vorbellix_sync::Hlc> next_hlc(db::Connection& conn, std::int64_t now_ms);
// The last stamp of this device: `hlc_last` (0 when absent or unreadable) with this device's node.
[[nodiscard]] Result<vorbellix_sync::Hlc> device_clock(db::Connection& conn);
// The record's plaintext: its envelope's encoding.
[[nodiscard]] Result<std::string> encode_envelope(const CapturedRecord& record);
// The record with the members of the stored version that this device does not write carried over.
[[nodiscard]] Result<CapturedRecord> keep_unknown_members(CapturedRecord record, std::string_view stored_plaintext);

// The records of the syncable settings: preference groups first, then items and companions.
[[nodiscard]] Result<std::vector<vorbellix_sync::Envelope>> settings_records(const settings::Settings& settings,
                                                                             vorbellix_sync::Platform platform);
// Records the settings under the parent "settings" in one transaction; the number made dirty.
[[nodiscard]] Result<std::size_t> record_settings(SyncStore& store, const settings::Settings& settings);
// The settings hub's record step, run under the capture lock: when sync is on and a store is
// current, records the snapshot and wakes the engine if anything became dirty; a failure is logged.
void record_settings_change(core::Guarded<std::shared_ptr<SyncStore>>& current, const settings::Settings& snapshot);

}  // namespace vorbellix::sync::capture
