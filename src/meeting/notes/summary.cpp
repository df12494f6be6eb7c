#include "meeting/internal/summary.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "meeting/session/active_ui.hpp"
#include "text/case.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::meeting::notes {

namespace {

using store::MeetingStoreError;

struct Candidate {
  std::string title;  // lower-cased
  std::string sync_id;
  std::optional<std::string> reminder;
};

// Both sides of the title match fold the same way: the full Unicode lower-case mapping.
std::string title_key(std::string_view title) { return text::lowercase_full_mapping(title); }

store::Result<void> replace_items(store::MeetingDb& db, std::string_view id, std::string_view summary,
                                  std::span<const ActionItem> items, const core::Clock& clock) {
  std::vector<std::string> done;
  VX_TRY_AS(db::query_all(db.conn, "SELECT title FROM todos WHERE meeting_id = ?1 AND done", {id},
                          [&](const db::Row& row) -> db::Status {
                            done.push_back(title_key(VX_TRY(row.get<std::string>(0))));
                            return {};
                          }),
            MeetingStoreError::database);
  std::vector<Candidate> candidates;
  VX_TRY_AS(db::query_all(db.conn,
                          "SELECT title, sync_id, reminder_external_id FROM todos WHERE meeting_id = ?1 AND sync_id IS NOT NULL "
                          "ORDER BY sort",
                          {id},
                          [&](const db::Row& row) -> db::Status {
                            candidates.push_back({title_key(VX_TRY(row.get<std::string>(0))), VX_TRY(row.get<std::string>(1)),
                                                  VX_TRY(row.get<std::optional<std::string>>(2))});
                            return {};
                          }),
            MeetingStoreError::database);
  const auto changed = VX_TRY_AS(db::execute(db.conn, "UPDATE meetings SET summary = ?2, summary_stale = 0 WHERE id = ?1", {id, summary}),
                                 MeetingStoreError::database);
  // The update touches the row even when the text is the same, so zero means that no meeting has
  // this id.
  if (changed == 0) return std::unexpected(MeetingStoreError{MeetingStoreError::Kind::MeetingNotFound, std::string(id)});
  VX_TRY_AS(db::execute(db.conn, "DELETE FROM todos WHERE meeting_id = ?1", {id}), MeetingStoreError::database);
  for (std::size_t n = 0; n < items.size(); ++n) {
    const std::string key = title_key(items[n].title);
    std::string sync_id;
    std::optional<std::string> reminder;
    // A match is used up, so no two new rows share a sync id. With one old "Send Plan", the new
    // items "send plan" and "Send plan" both have its key: the first takes the old id and
    // reminder, the second gets a new id and no reminder.
    if (auto it = std::ranges::find(candidates, key, &Candidate::title); it != candidates.end()) {
      sync_id = std::move(it->sync_id);
      reminder = std::move(it->reminder);
      candidates.erase(it);
    } else {
      // Clamped because the cast to unsigned would turn a clock before 1970, say -5, into a huge
      // number.
      const std::int64_t now = std::max<std::int64_t>(clock.now_ms(), 0);
      auto made = vorbellix_sync::new_sync_id(static_cast<std::uint64_t>(now));
      if (!made) return std::unexpected(MeetingStoreError{MeetingStoreError::Kind::SyncId, made.error().message()});
      sync_id = std::move(*made);
    }
    const bool is_done = std::ranges::find(done, key) != done.end();
    VX_TRY_AS(db::execute(db.conn,
                          "INSERT INTO todos (meeting_id, title, owner, done, sort, sync_id, reminder_external_id) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          {id, items[n].title, items[n].owner, is_done, static_cast<std::int64_t>(n), sync_id, reminder}),
              MeetingStoreError::database);
  }
  return {};
}

}  // namespace

// The detail is overwritten on every call, so passing none clears it. An unknown id updates no row
// and is no error here.
store::Result<void> set_meeting_status(store::MeetingDb& db, std::string_view id, store::MeetingStatus status,
                                       std::optional<std::string_view> detail) {
  VX_TRY_AS(db::execute(db.conn, "UPDATE meetings SET status = ?2, detail = ?3 WHERE id = ?1",
                        {id, store::status_text(status), detail}), MeetingStoreError::database);
  queue_meeting_sync(db, id);
  return {};
}

// Does nothing when the database has no sync attached.
void queue_meeting_sync(store::MeetingDb& db, std::string_view id) {
  if (db.sync) store::queue_meeting_change(db, id);
}

// The block ends the transaction before the search index is renewed and the change queued, so both
// follow the committed rows.
store::Result<void> save_summary(store::MeetingDb& db, std::string_view id, std::string_view summary,
                                 std::span<const ActionItem> items, const core::Clock& clock) {
  {
    auto tx = VX_TRY_AS(db::Transaction::begin(db.conn, db::Transaction::Mode::Deferred), MeetingStoreError::database);
    VX_TRY(replace_items(db, id, summary, items, clock));
    VX_TRY_AS(tx.commit(), MeetingStoreError::database);
  }
  VX_TRY(session::reindex_meeting_fts(db, id));
  queue_meeting_sync(db, id);
  return {};
}

// IS NOT treats NULL as a value: going from no template to one counts as a change, none to none
// does not. With <> a NULL would never match. An unchanged choice queues no sync.
store::Result<void> set_summary_template(store::MeetingDb& db, std::string_view id, std::optional<std::string_view> template_id) {
  const auto changed = VX_TRY_AS(db::execute(db.conn,
                                             "UPDATE meetings SET summary_template = ?2 WHERE id = ?1 AND summary_template IS NOT ?2",
                                             {id, template_id}),
                                 MeetingStoreError::database);
  if (changed > 0) queue_meeting_sync(db, id);
  return {};
}

// Returns how many segments were renamed. The name must match exactly; with zero matches the index
// and the sync queue are left alone. Renaming to a name already in the meeting joins the two
// speakers, as the segments keep nothing else here to tell them apart.
store::Result<std::int64_t> rename_speaker(store::MeetingDb& db, std::string_view id, std::string_view from, std::string_view to) {
  const auto changed = VX_TRY_AS(
      db::execute(db.conn, "UPDATE segments SET speaker = ?3 WHERE meeting_id = ?1 AND speaker = ?2", {id, from, to}),
      MeetingStoreError::database);
  if (changed == 0) return changed;
  VX_TRY(session::reindex_meeting_fts(db, id));
  queue_meeting_sync(db, id);
  return changed;
}

}  // namespace vorbellix::meeting::notes
