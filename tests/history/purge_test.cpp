// Retention: which dictations go, what sync hears, and which meetings are listed.
#include "fixture.hpp"

namespace vorbellix::history::testing {
namespace {

class Purge : public HistoryFixture {};

constexpr std::int64_t kDay = 86'400'000;

TEST_F(Purge, DeletesOnlyEntriesPastTheCutOff) {
  // The cut-off is now minus days * kDay, and a row must be strictly older to go. For 30 days that
  // is 2,592,000,000 ms: a row of exactly that age stays, one a millisecond older goes.
  // 4,000,000,000 days is about 11 million years, which must not wrap round to a recent cut-off
  // and delete everything.
  struct Case {
    const char* name;
    std::uint32_t days;
    std::vector<std::int64_t> ages;  // milliseconds before now
    std::uint64_t deleted;
    std::size_t left;
  } cases[] = {
      {"retention 0 keeps even ancient rows", 0, {3650 * kDay, kDay}, 0, 2},
      {"31 days goes, 29 stays", 30, {31 * kDay, 29 * kDay}, 1, 1},
      {"one millisecond past the cut-off goes", 30, {30 * kDay + 1}, 1, 0},
      {"exactly at the cut-off stays", 30, {30 * kDay}, 0, 1},
      {"a retention of millions of years deletes nothing", 4'000'000'000u, {3650 * kDay}, 0, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn().exec("DELETE FROM entries;"));
    // Empties the queue as well as the table, since the deletions of the previous case would spoil
    // the count below.
    queue_->take_all();
    for (std::int64_t age : c.ages) insert({.created_at = utc_text(kNowMs - age)});
    auto purged = db::purge_expired(h(), c.days, *clock_);
    ASSERT_TRUE(purged) << c.name << ": " << purged.error().message();
    EXPECT_EQ(*purged, c.deleted) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), static_cast<std::int64_t>(c.left)) << c.name;
    EXPECT_EQ(queue_->pending().size(), c.deleted) << c.name;
    // The clock has not moved, so a second purge must find nothing left to delete.
    auto second = db::purge_expired(h(), c.days, *clock_);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u) << c.name;
  }
}

TEST_F(Purge, QueuesOneDeletionPerEntryAndLeavesNotesAlone) {
  const auto old1 = insert({.created_at = days_ago(40)});
  const auto old2 = insert({.created_at = days_ago(35)});
  insert({.created_at = days_ago(1)});
  // An empty note queues nothing by itself, so the queue will hold only what the purge adds.
  ASSERT_TRUE(run("create_note"));
  ASSERT_TRUE(conn().exec("INSERT INTO term_uses (term, uses, last_used) VALUES ('Vorbellix', 3, '2020-01-01T00:00:00+00:00');"));
  // Built before the purge, because the sync ids disappear with the rows.
  const auto keys = std::vector<std::string>{"dictation:" + sync_id_of("entries", old1) + " deleted",
                                             "dictation:" + sync_id_of("entries", old2) + " deleted"};
  auto purged = db::purge_expired(h(), 30, *clock_);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 2u);
  auto queued = queued_keys();
  // Both lists are sorted, so the test does not depend on the order in which the deletions are
  // queued.
  std::sort(queued.begin(), queued.end());
  auto want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(queued, want);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM term_uses"), 1);
}

TEST_F(Purge, CommandUsesTheRetentionSetting) {
  insert({.created_at = days_ago(100)});
  insert({.created_at = days_ago(10)});
  // The test's own lock: only a test that means to poisons it.
  (void)settings_.with([](settings::Settings& s) { s.history.retention_days = 0; });
  // With retention 0 the row of 100 days stays. At 30 days it goes, while the row of 10 days is
  // kept. The second run sees the new value without any restart.
  EXPECT_EQ(*run("purge_history"), 0);
  (void)settings_.with([](settings::Settings& s) { s.history.retention_days = 30; });
  EXPECT_EQ(*run("purge_history"), 1);
  // Empties the optional behind the lock, the same state as a start on which history could not be
  // opened.
  drop_history();
  EXPECT_EQ(run("purge_history").error(), "history is unavailable");
}

TEST(ExpiredMeetings, ListsFinishedMeetingsBeforeTheCutOff) {
  const core::ManualClock clock(at_ms(kNowMs));
  auto conn = sqlite::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE meetings (id TEXT PRIMARY KEY, started_at INTEGER NOT NULL, ended_at INTEGER, "
                         "status TEXT NOT NULL);"));
  constexpr std::int64_t day = 86'400'000;
  // Status decides first: the meetings still recording or summarizing are not listed however old
  // they are, even when an end time is set. The failed meeting has no end time but began 40 days
  // ago, and it is listed under both settings.
  struct Meeting {
    const char* id;
    std::int64_t started;
    std::optional<std::int64_t> ended;
    const char* status;
  } rows[] = {
      {"old-ready", kNowMs - 40 * day, kNowMs - 40 * day + 3600000, "ready"},
      {"never-ended", kNowMs - 40 * day, std::nullopt, "failed"},
      {"old-recording", kNowMs - 40 * day, std::nullopt, "recording"},
      {"old-summarizing", kNowMs - 40 * day, kNowMs - 39 * day, "summarizing"},
      {"recent", kNowMs - 2 * day, kNowMs - 1 * day, "ready"},
      {"just-ended", kNowMs - 3600000, kNowMs - 1, "ready"},
  };
  for (const auto& m : rows) {
    ASSERT_TRUE(sqlite::execute(*conn, "INSERT INTO meetings VALUES (?1, ?2, ?3, ?4)", {m.id, m.started, m.ended, m.status}));
  }
  // Here 0 days means a cut-off at now, so a meeting that ended 1 ms ago is listed. This is the
  // reverse of purge_expired, where 0 keeps everything.
  struct Case {
    const char* name;
    std::uint32_t days;
    std::vector<std::string> ids;
  } cases[] = {
      {"30 days", 30, {"old-ready", "never-ended"}},
      {"0 days lists every finished meeting", 0, {"just-ended", "never-ended", "old-ready", "recent"}},
  };
  for (const auto& c : cases) {
    auto ids = db::expired_meeting_ids(*conn, c.days, clock);
    ASSERT_TRUE(ids) << c.name;
    std::sort(ids->begin(), ids->end());
    auto want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*ids, want) << c.name;
  }
  // An empty database has no meetings table; the error must come back to the caller with the
  // database named in front.
  auto broken = sqlite::Connection::open_in_memory();
  auto failed = db::expired_meeting_ids(*broken, 1, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "meetings database: no such table: meetings");
}

}  // namespace
}  // namespace vorbellix::history::testing
