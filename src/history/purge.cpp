// Retention: dictations older than the kept days, and the listing of old finished meetings.
#include <chrono>

#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "history/db.hpp"

namespace vorbellix::history::db {

namespace {

// 0000-01-01T00:00:00Z: the earliest instant the stored four-digit years can name.
constexpr std::int64_t kEarliestSecond = -62'167'219'200;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMsPerDay = 86'400'000;

}  // namespace

// Deletes the dictations created before now minus the kept days and returns how many went. Zero
// days turns retention off: without the early return the cut-off would be now and every past entry
// would go.
Result<std::uint64_t> purge_expired(HistoryDb& h, std::uint32_t retention_days, const core::Clock& clock) {
  if (retention_days == 0) return 0;
  const auto now = clock.now();
  // Flooring, unlike truncation, keeps the fraction below from going negative for a clock before
  // 1970.
  const auto now_secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_secs).count();
  const std::int64_t cutoff_secs = now_secs.time_since_epoch().count() - std::int64_t{retention_days} * kSecondsPerDay;
  // No stored time can lie before a cut-off that early, so nothing would go.
  if (cutoff_secs < kEarliestSecond) return 0;
  // SQLite compares created_at with this as text, so the cut-off is written at offset zero.
  const std::string cutoff = core::rfc3339::format(std::chrono::sys_seconds{std::chrono::seconds{cutoff_secs}}, nanos,
                                                   std::chrono::seconds{0});

  // Read before the DELETE with the same condition, since afterwards the rows can no longer name
  // their sync ids.
  auto ids = sync_ids_where(h, "entries", "created_at < ?1", cutoff);
  auto deleted = VX_TRY_AS(sqlite::execute(h.conn, "DELETE FROM entries WHERE created_at < ?1", {cutoff}), HistoryError::from_db);
  // Reached only once the DELETE has succeeded; a failure returns above and captures nothing.
  capture_changed_rows(h, vorbellix_sync::RecordKind::Dictation, ids);
  return static_cast<std::uint64_t>(deleted);
}

// Only lists ids and deletes nothing. Zero days is no off switch here: the cut-off is then the
// present moment.
std::expected<std::vector<std::string>, MeetingsDbError> expired_meeting_ids(sqlite::Connection& meetings,
                                                                              std::uint32_t days,
                                                                              const core::Clock& clock) {
  // In milliseconds: 30 days take 2,592,000,000 off now.
  const std::int64_t cutoff = clock.now_ms() - std::int64_t{days} * kMsPerDay;
  std::vector<std::string> ids;
  // A meeting without an end is judged by its start, and one still in progress is left out however
  // old.
  auto walked = sqlite::query_all(meetings,
                                  "SELECT id FROM meetings WHERE COALESCE(ended_at, started_at) < ?1\n"
                                  "             AND status NOT IN ('recording', 'transcribing', 'summarizing')",
                                  {cutoff}, [&](const sqlite::Row& row) -> sqlite::Status {
                                    ids.push_back(VX_TRY(row.get<std::string>(0)));
                                    return {};
                                  });
  // An error drops the ids gathered so far, so the caller gets no partial list.
  if (!walked) return std::unexpected(MeetingsDbError{walked.error()});
  return ids;
}

}  // namespace vorbellix::history::db
