/*
 * Checks the purge of expired meetings and, at the end, how status texts are parsed. The retention
 * tests add meetings at set distances from a fixed clock, run the purge and then look at the
 * meeting row, its search row, its folder and the log. They also cover a delete that the database
 * refuses, an id that contains a path, and the change handed to the sync queue. Database rows and
 * files are checked together because the purge has to keep them in step.
 */
#include "meeting/store/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "meeting/fixture.hpp"

namespace vorbellix::meeting::testing {
namespace {

using core::log::Level;

class Retention : public MeetingsFixture {
 protected:
  bool present(const std::string& id) { return count("SELECT COUNT(*) FROM meetings WHERE id = ?1", id) == 1; }
  std::int64_t fts_rows(const std::string& id) {
    return count("SELECT COUNT(*) FROM meeting_fts WHERE meeting_id = ?1", id);
  }
  // An unset value turns the purge off, whereas 0 is a real setting that expires finished meetings
  // at once.
  settings::Settings keep_days(std::optional<std::uint32_t> days) {
    settings::Settings s;
    s.notetaker.retention_days = days;
    return s;
  }
};

TEST_F(Retention, ExpiredMeetingsGoWithTheirRowsAndFolders) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> days;
    std::vector<bool> kept;  // kA..kD
  };
  // kA ended 40 days ago, kB started 40 days ago and never ended, kC ended an hour ago, kD is
  // 40 days old but still being summarised.
  const std::vector<Case> cases = {
      {"no retention keeps every meeting", std::nullopt, {true, true, true, true}},
      {"30 days", 30, {false, false, true, true}},
      {"0 days takes every finished meeting", 0, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Search rows are cleared by their own statement, since the same ids are added again for each
    // case and must then count exactly one.
    ASSERT_TRUE(conn().exec("DELETE FROM meetings; DELETE FROM meeting_fts;"));
    add({kA, "ready", kNowMs - 41 * kDayMs, kNowMs - 40 * kDayMs});
    add({kB, "failed", kNowMs - 40 * kDayMs});
    add({kC, "ready", kNowMs - 2 * 3600'000, kNowMs - 3600'000});
    add({kD, "summarizing", kNowMs - 41 * kDayMs, kNowMs - 40 * kDayMs});
    const std::vector<std::string> ids = {kA, kB, kC, kD};
    for (const auto& id : ids) write_audio(id);
    const auto line = add_line(kA, "hello", 0, 900);
    // Capture starts after the setup, so the empty log expected below speaks for the purge alone.
    core::log::Capture cap;
    store::purge_expired_meetings(meetings_db(), keep_days(c.days), *clock_);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(present(ids[i]), c.kept[i]) << i;
      EXPECT_EQ(fts_rows(ids[i]), c.kept[i] ? 1 : 0) << i;
      EXPECT_EQ(fs::exists(folder(ids[i])), c.kept[i]) << i;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE id = ?1", std::to_string(line)), c.kept[0] ? 1 : 0);
    EXPECT_TRUE(cap.records().empty());
  }
}

TEST_F(Retention, AFailedDeleteKeepsTheSearchRowAndTheAudio) {
  add({kA, "ready", kNowMs - 10 * kDayMs, kNowMs - 10 * kDayMs});
  add({kB, "ready", kNowMs - 10 * kDayMs, kNowMs - 10 * kDayMs});
  write_audio(kA);
  write_audio(kB);
  // Makes SQLite refuse the delete of one meeting. The id is written out inside the trigger and
  // has to match kA, or the delete would go through.
  ASSERT_TRUE(conn().exec(
      "CREATE TRIGGER keep_a BEFORE DELETE ON meetings WHEN old.id = '0195a1b2-0000-7000-8000-00000000000a' "
      "BEGIN SELECT RAISE(ABORT, 'meeting is locked'); END;"));
  core::log::Capture cap;
  store::purge_expired_meetings(meetings_db(), keep_days(1), *clock_);
  EXPECT_TRUE(present(kA));
  // The search row and the audio must survive along with the meeting row; otherwise a meeting that
  // is still listed could no longer be found or played.
  EXPECT_EQ(fts_rows(kA), 1);
  EXPECT_TRUE(fs::exists(folder(kA) / "mic.pcm"));
  EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("meeting {}: could not delete an expired meeting: meetings "
                                                    "database: meeting is locked",
                                                    kA)));
  // The next meeting is still purged.
  EXPECT_FALSE(present(kB));
  EXPECT_FALSE(fs::exists(folder(kB)));
}

TEST_F(Retention, AnIdFromElsewhereNeverRemovesAFolderOutsideMeetings) {
  // Joined to a folder inside the data folder, this id would climb out to its neighbour "victim".
  // The row must still be purged, while the folder outside stays untouched.
  const std::string outside = "../victim";
  add({outside, "ready", kNowMs - 10 * kDayMs, kNowMs - 10 * kDayMs});
  vorbellix::testing::write_text(data() / "victim" / "keep.txt", "mine");
  store::purge_expired_meetings(meetings_db(), keep_days(1), *clock_);
  EXPECT_FALSE(present(outside));
  EXPECT_TRUE(fs::exists(data() / "victim" / "keep.txt"));
}

TEST_F(Retention, ADeletedMeetingReachesSyncAsItsDeletion) {
  add({kA, "ready", kNowMs - 10 * kDayMs, kNowMs - 10 * kDayMs});
  auto queue = std::make_shared<sync::capture::ChangeQueue>();
  {
    // The guard lives in its own block because the purge below goes through the same cell and
    // needs the lock to be free. The queue is shared, so the test can still read it afterwards.
    auto guard = store::db(meetings_db());
    ASSERT_TRUE(guard) << guard.error();
    guard->get()->sync = queue;
  }
  store::purge_expired_meetings(meetings_db(), keep_days(1), *clock_);
  const auto changes = queue->take_all();
  // One purged meeting gives exactly one change, keyed "meeting:" plus its id and marked as a
  // deletion.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].key, std::string("meeting:") + kA);
  EXPECT_TRUE(changes[0].deletion());
}

TEST(MeetingStatus, UnknownTextsReadAsReady) {
  struct Case {
    const char* text;
    store::MeetingStatus status;
  };
  // Matching is exact, so "Recording" with a capital and the empty text both read as Ready, the
  // same as the real word "ready".
  const std::vector<Case> cases = {
      {"recording", store::MeetingStatus::Recording},   {"transcribing", store::MeetingStatus::Transcribing},
      {"summarizing", store::MeetingStatus::Summarizing}, {"failed", store::MeetingStatus::Failed},
      {"ready", store::MeetingStatus::Ready},           {"Recording", store::MeetingStatus::Ready},
      {"", store::MeetingStatus::Ready},
  };
  for (const Case& c : cases) EXPECT_EQ(store::parse_status(c.text), c.status) << c.text;
}

}  // namespace
}  // namespace vorbellix::meeting::testing
