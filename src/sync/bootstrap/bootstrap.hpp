#pragma once
// The full capture: every local object sync knows (settings, dictations, notes, meetings with all
// that belongs to them, projects, the chat outside meetings and projects) captured into sync.sqlite
// as if each had just changed, and the stored records whose objects are gone turned into
// tombstones. Unchanged records are recognised by their hash and cost nothing.
//
// Lock order: the capture lock, the history lock, the meetings database lock, then the store's
// connection lock; each is released in reverse order.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "history/db.hpp"
#include "meeting/store/session_db.hpp"
#include "meeting/store/store.hpp"
#include "settings/settings.hpp"
#include "sync/capture.hpp"
#include "sync/store.hpp"

namespace vorbellix::sync::bootstrap {

// What the full capture reads of the application state.
struct Sources {
  std::mutex& capture_lock;
  std::function<settings::Settings()> settings_snapshot;
  history::HistoryLock& history;
  meeting::store::MeetingDbCell& meetings;
};

// The record kinds whose stored parents the pass sweeps, in order.
inline constexpr std::string_view kHistoryKinds[] = {"dictation", "note"};
inline constexpr std::string_view kMeetingKinds[] = {"meeting", "meeting_notes", "meeting_summary", "meeting_transcript",
                                                     "todo",    "chat",          "project"};
inline constexpr std::string_view kChatHubKey = "chat:hub";

// The number of records that became dirty: the queue, the settings and the batch together.
[[nodiscard]] Result<std::size_t> bootstrap_capture(const Sources& sources, SyncStore& store);

// One transaction: the changes, then for each kind every stored parent that is neither "settings"
// nor seen swept to tombstones. The caller holds the connection lock.
[[nodiscard]] Result<std::size_t> write_bootstrap_batch(db::Connection& conn,
                                                        const std::vector<capture::CapturedChange>& changes,
                                                        SyncStore& store, const std::vector<std::string>& kinds,
                                                        const std::unordered_set<std::string>& seen);

// "project:<id>": the project record, then its own chat; no records when the project is gone.
[[nodiscard]] meeting::store::Result<capture::CapturedChange> project_change(meeting::store::MeetingDb& db,
                                                                              std::string_view project_id);
// "chat:hub": the chat outside meetings and projects, in row order.
[[nodiscard]] meeting::store::Result<capture::CapturedChange> chat_hub_change(meeting::store::MeetingDb& db);

}  // namespace vorbellix::sync::bootstrap
