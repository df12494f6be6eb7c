#pragma once
// What deleting all local data needs of the meeting store, which lives in its own subsystem and
// builds on this one: its database under its own lock, the capture of a deleted meeting for sync,
// and each meeting's folder of recordings.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "db/connection.hpp"

namespace vorbellix::history {

// One holding of the meetings database lock.
class MeetingsAccess {
 public:
  virtual ~MeetingsAccess() = default;
  virtual ::vorbellix::db::Connection& connection() = 0;
  // True while the meeting store has a sync capture handle.
  virtual bool sync_on() = 0;
  // Builds the meeting's sync records (a meeting that is gone yields its deletion) and queues them;
  // a read failure is logged by the meeting store.
  virtual void queue_meeting_change(const std::string& meeting_id) = 0;
};

class MeetingStore {
 public:
  virtual ~MeetingStore() = default;
  // Locks the meetings database (opening meetings.sqlite on first use) and runs `work` under the
  // lock. The open failure's text, or "the meetings database is unavailable" when the lock is
  // poisoned; otherwise what `work` answers.
  [[nodiscard]] virtual std::expected<void, std::string> with_db(
      const std::function<std::expected<void, std::string>(MeetingsAccess&)>& work) = 0;
  // The folder of one meeting's recordings.
  virtual std::filesystem::path meeting_dir(const std::string& meeting_id) = 0;
};

}  // namespace vorbellix::history
