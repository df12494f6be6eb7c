/*
 * Stores a meeting's status and detail in one statement, then passes the changed meeting on to
 * sync.
 */
#include "meeting/internal/summary.hpp"

#include "core/try.hpp"
#include "db/query.hpp"

namespace vorbellix::meeting::summary {

store::Result<void> set_meeting_status(store::MeetingDb& db, std::string_view id, store::MeetingStatus status,
                                       std::optional<std::string_view> detail) {
  VX_TRY_AS(db::execute(db.conn, "UPDATE meetings SET status = ?2, detail = ?3 WHERE id = ?1",
                        {id, store::status_text(status), detail}), store::MeetingStoreError::database);
  // Must follow the update, since it reads the stored row back; its failures are logged, not
  // returned.
  store::queue_meeting_change(db, id);
  return {};
}

}  // namespace vorbellix::meeting::summary
