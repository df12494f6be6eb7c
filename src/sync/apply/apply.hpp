#pragma once
// Applying records that came from the sync service (a pull page, or the newer copies a push
// answer returns). apply_pull_page first sorts the whole batch inside one transaction of the sync
// store: records that cannot be used are dropped, records no newer than the stored copy are kept
// as they are, records this version cannot or must not read are stored opaque (sealed, as
// received), and the rest become items. A record is interpreted only after its seal verifies under
// the account's key, so the service can neither forge a change nor a deletion. The items then go
// into the settings (one install for the batch) and into history.sqlite and meetings.sqlite, and
// their rows are written into sync_records with the plain hash of the local rendering, so that
// capture does not take an applied version for a local change. Items that find no place yet (a
// to-do before its meeting) are kept pending and tried again.
//
// Lock order: the capture lock, then the context's locks (settings, history, meetings, each taken
// on first use and held to the end of the work), then the store's connection lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/line_budget.hpp"
#include "history/db.hpp"
#include "meeting/store/session_db.hpp"
#include "settings/settings.hpp"
#include "sync/capture.hpp"
#include "sync/store.hpp"
#include "sync/wire.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix::sync::apply {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::sync::apply";

// What applying reaches of the application.
struct ApplySources {
  std::mutex& capture_lock;
  // Set when a holder of the capture lock ended abnormally; every later holder then refuses.
  std::atomic<bool>& capture_poisoned;
  core::Guarded<settings::Settings>& settings;
  history::HistoryLock& history;
  meeting::store::MeetingDbCell& meetings;
  // Saves the installed settings (settings.json); failures are the saver's to log.
  std::function<void(const settings::Settings&)> save_settings;
  // Sends an event to every web view.
  std::function<void(std::string_view event, const core::json::Json& payload)> emit;
};

// The application as the apply steps use it. Each lock is taken on first use and held until the
// context is released.
class ApplyContext {
 public:
  explicit ApplyContext(const ApplySources& sources) : sources_(sources) {}
  ApplyContext(const ApplyContext&) = delete;
  ApplyContext& operator=(const ApplyContext&) = delete;
  ~ApplyContext() { release(); }

  // A copy of the running settings; the defaults when the settings lock is poisoned.
  settings::Settings settings();
  // Replaces, saves and announces the settings ("settings://changed" {"section":"all"}).
  [[nodiscard]] std::expected<void, std::string> set_settings(settings::Settings settings);
  // None when the history lock is poisoned or history.sqlite is not open.
  history::HistoryDb* history_db();
  // None when meetings.sqlite cannot be had.
  meeting::store::MeetingDb* meetings_db();
  // Removes the meeting's folder and everything in it. Only an id that normalises as a record id
  // and names a folder under the meetings folder is touched; every failure is ignored.
  void remove_meeting_dir(std::string_view meeting_id);
  // Releases the held locks, settings first.
  void release();

 private:
  const ApplySources& sources_;
  std::optional<core::Guarded<settings::Settings>::Guard> settings_;
  std::optional<history::HistoryLock::Guard> history_;
  std::optional<meeting::store::DbGuard> meetings_;
};

// Runs the work with a fresh context under the capture lock; Unavailable without running it when
// an earlier holder ended abnormally.
template <class T>
[[nodiscard]] Result<T> with_capture_lock(const ApplySources& sources, const std::function<Result<T>(ApplyContext&)>& work) {
  std::lock_guard<std::mutex> held(sources.capture_lock);
  if (sources.capture_poisoned.load(std::memory_order_acquire)) return std::unexpected(SyncStoreError::unavailable());
  try {
    ApplyContext ctx(sources);
    return work(ctx);
  } catch (...) {
    sources.capture_poisoned.store(true, std::memory_order_release);
    throw;
  }
}

struct ApplyItem {
  std::optional<std::int64_t> seq;
  std::optional<SyncRecordRow> stored;
  std::string record_id;
  std::string hlc;
  std::optional<vorbellix_sync::Envelope> envelope;  // none for a deletion
  std::optional<std::string> plaintext;              // none for a deletion
  std::optional<std::array<std::uint8_t, 32>> applied;  // the plain hash once applied
  vorbellix_sync::RecordKind kind = vorbellix_sync::RecordKind::Pref;

  bool deletion() const { return !envelope; }
};

struct PullPageOutcome {
  std::size_t applied = 0;
  std::size_t kept = 0;
  std::size_t opaque = 0;
  std::size_t dropped = 0;
  std::size_t unopened = 0;  // of the dropped: records and tombstones whose seal did not open
  std::size_t pending = 0;  // rows pending in sync_records after the retries, in all
  bool settings_changed = false;
  bool operator==(const PullPageOutcome&) const = default;
};

// The warnings about single records go through `lines` when given (one pull's budget), else each
// is written.
[[nodiscard]] Result<PullPageOutcome> apply_pull_page(SyncStore& store, const std::vector<transport::RemoteRecord>& records,
                                                      ApplyContext& ctx, core::log::LineBudget* lines = nullptr);

// Moves hlc_last forward to the incoming stamp (with this device's node) when it is later.
[[nodiscard]] Status advance_hlc(db::Connection& conn, std::string_view incoming_hlc);
// The settings phase, then the rows phase; whether the settings changed.
[[nodiscard]] Result<bool> apply_record(SyncStore& store, std::vector<ApplyItem>& items, ApplyContext& ctx);
// Writes the sync_records rows of applied and pending items in one transaction.
[[nodiscard]] Status write_applied_rows(SyncStore& store, const std::vector<ApplyItem>& items);
// Up to three passes over the pending rows; whether the settings changed.
[[nodiscard]] Result<bool> retry_pending(SyncStore& store, ApplyContext& ctx);
// The row of a record stored unread.
SyncRecordRow opaque_row(const transport::RemoteRecord& record, std::string id, std::optional<std::string> scope,
                         std::int64_t now_ms);
// A seq as stored: none above the signed 64-bit range.
std::optional<std::int64_t> stored_seq(std::uint64_t seq);

// The record key after its first colon (after its second for the companion kinds); a deletion's
// key is its stored copy's.
std::optional<std::string> item_id(const ApplyItem& item, bool companion = false);

// SHA-256 of the plaintext that capture will build for this row: the local record with the
// incoming record's members this version does not write carried over.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> plain_hash_of(const capture::CapturedRecord& local,
                                                                 std::string_view incoming_plaintext);

// ---- the rows phase -------------------------------------------------------------------------------
[[nodiscard]] Status apply_rows(std::vector<ApplyItem>& items, SyncStore& store, ApplyContext& ctx);
[[nodiscard]] history::Result<void> apply_history_rows(history::HistoryDb& h, vorbellix_sync::RecordKind kind,
                                                       const core::json::Json& data);
[[nodiscard]] history::Result<void> delete_history_row(history::HistoryDb& h, vorbellix_sync::RecordKind kind,
                                                       std::string_view local_id);
[[nodiscard]] meeting::store::Result<bool> apply_meeting_rows(meeting::store::MeetingDb& db,
                                                              vorbellix_sync::RecordKind kind,
                                                              const core::json::Json& data);
[[nodiscard]] meeting::store::Result<void> apply_tombstone(meeting::store::MeetingDb& db,
                                                           vorbellix_sync::RecordKind kind, std::string_view local_id);
// "SELECT 1 FROM <table> WHERE id = ?1"; the table is one of the program's own names.
[[nodiscard]] db::Result<bool> row_exists(db::Connection& conn, std::string_view table, std::string_view id);
[[nodiscard]] meeting::store::Result<std::optional<capture::CapturedRecord>> local_meeting_record(
    meeting::store::MeetingDb& db, vorbellix_sync::RecordKind kind, std::string_view local_id);
// Whether the local row holds a non-null member that the incoming record lacks (meeting kinds and
// to-dos only).
[[nodiscard]] core::json::De<bool> has_local_extras(vorbellix_sync::RecordKind kind, std::string_view local_data,
                                                    std::string_view incoming_data);

// ---- the settings phase ---------------------------------------------------------------------------
[[nodiscard]] Result<bool> apply_settings(std::vector<ApplyItem>& items, SyncStore& store, ApplyContext& ctx);
bool is_settings_kind(vorbellix_sync::RecordKind kind);

}  // namespace vorbellix::sync::apply
