/*
 * Writes to a meetings database and checks which sync records come out for the changed meeting.
 * The fixture takes a guard on the database and shares one ChangeQueue with it through db().sync,
 * so that what the store functions queue can be read back with take_all. Tests prepare rows with
 * plain SQL through conn(), then call a store function that reads the meeting's rows as one group.
 * The chat time test at the end needs no database.
 */
#include "meeting/store/sync_records.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "db/query.hpp"
#include "meeting/fixture.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"

namespace vorbellix::meeting::testing {
namespace {

// These two ids are repeated as literals in the SQL of the first test, so both places must change
// together.
constexpr const char* kTodoSync = "0195a1b2-0000-7000-8000-0000000000f1";
constexpr const char* kChatSync = "0195a1b2-0000-7000-8000-0000000000f2";

class SyncRecords : public MeetingsFixture {
 protected:
  // The base SetUp must run first, since the guard is taken on meetings_db(). If that fails, the
  // assertion leaves SetUp with guard_ empty and the test body does not run.
  void SetUp() override {
    MeetingsFixture::SetUp();
    auto g = store::db(meetings_db());
    ASSERT_TRUE(g) << g.error();
    guard_.emplace(std::move(*g));
    queue_ = std::make_shared<sync::capture::ChangeQueue>();
    db().sync = queue_;
  }
  // Undoes SetUp in reverse: the guard is given up before the base fixture takes its part down.
  void TearDown() override {
    guard_.reset();
    MeetingsFixture::TearDown();
  }
  store::MeetingDb& db() { return *guard_->get(); }
  // Each record as "<key> <data>", the chat ones with their time.
  std::vector<std::string> group(const sync::capture::CapturedChange& change) {
    std::vector<std::string> out;
    // The time is added when it is present, not when it is nonzero, so a chat row written at 0
    // still ends in " @0".
    for (const auto& r : change.records)
      out.push_back(r.envelope.key + " " + r.envelope.data + (r.created_ms ? " @" + std::to_string(*r.created_ms) : ""));
    return out;
  }
  std::optional<store::DbGuard> guard_;
  std::shared_ptr<sync::capture::ChangeQueue> queue_;
};

TEST_F(SyncRecords, AWriteQueuesTheWholeGroupOnceTheMeetingIsFinished) {
  add({kA, "recording", 1000});
  ASSERT_TRUE(conn().exec(R"sql(
    UPDATE meetings SET title = 'Plan', notes = 'my notes', summary = 'sum', attendees = '["Ana"]', platform = 'zoom'
      WHERE id = '0195a1b2-0000-7000-8000-00000000000a';
    INSERT INTO todos (meeting_id, title, owner, done, sort, sync_id) VALUES
      ('0195a1b2-0000-7000-8000-00000000000a', 'second', NULL, 1, 2, '0195a1b2-0000-7000-8000-0000000000f1');
    INSERT INTO chat (meeting_id, role, content, created_at, sync_id) VALUES
      ('0195a1b2-0000-7000-8000-00000000000a', 'user', 'hi', 0, '0195a1b2-0000-7000-8000-0000000000f2');
    INSERT INTO chat (meeting_id, role, content, created_at) VALUES ('0195a1b2-0000-7000-8000-00000000000a', 'user', 'x', 5);
  )sql"));
  ASSERT_TRUE(db::execute(conn(), "INSERT INTO todos (meeting_id, title) VALUES (?1, 'no sync id')", {std::string(kA)}));
  // Clearing the id in a second statement leaves the row without one, whatever the insert may have
  // filled in.
  ASSERT_TRUE(db::execute(conn(), "UPDATE todos SET sync_id = NULL WHERE title = 'no sync id'", {}));

  // Nothing is queued for this segment now, yet it appears in the transcript record below: the
  // group is built from the stored rows, not from the single write that set it off.
  ASSERT_TRUE(store::insert_segment(db(), kA, {"You", "hello", 10, 20, store::SegmentSource::Mic}, std::nullopt));
  EXPECT_TRUE(queue_->take_all().empty()) << "a recording meeting is not synced";

  // The status is set by plain SQL here, so the change has to be queued by hand. These two steps
  // after recording hold the meeting back as well.
  for (const char* status : {"transcribing", "summarizing"}) {
    ASSERT_TRUE(db::execute(conn(), "UPDATE meetings SET status = ?2 WHERE id = ?1", {std::string(kA), status}));
    store::queue_meeting_change(db(), kA);
    EXPECT_TRUE(queue_->take_all().empty()) << status;
  }
  // No separate queueing call is needed here: the status change itself queues the group.
  ASSERT_TRUE(notes::set_meeting_status(db(), kA, store::MeetingStatus::Ready, std::nullopt));
  auto changes = queue_->take_all();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].key, std::string("meeting:") + kA);
  const std::string id(kA);
  // Whole strings are compared, so key order and explicit nulls matter. Stored values change form
  // on the way: done 1 becomes true, the attendees text becomes a JSON array, and chat time 0
  // becomes a date text.
  EXPECT_EQ(group(changes[0]),
            (std::vector<std::string>{
                "meeting:" + id + R"( {"attendees":["Ana"],"detail":null,"ended_at":null,"id":")" + id +
                    R"(","import_source":null,"platform":"zoom","project_id":null,"started_at":1000,"status":"ready",)"
                    R"("summary_template":null,"title":"Plan"})",
                "meeting_notes:" + id + R"( {"meeting_id":")" + id + R"(","notes":"my notes"})",
                "meeting_summary:" + id + R"( {"meeting_id":")" + id + R"(","summary":"sum","summary_stale":false})",
                "meeting_transcript:" + id + R"( {"meeting_id":")" + id +
                    R"(","segments":[{"end_ms":20,"original_text":null,"source":"mic","speaker":"You","start_ms":10,"text":"hello"}]})",
                std::string("todo:") + kTodoSync + R"( {"done":true,"id":")" + kTodoSync + R"(","meeting_id":")" + id +
                    R"(","owner":null,"reminder_external_id":null,"sort":2,"title":"second"})",
                std::string("chat:") + kChatSync + R"( {"content":"hi","created_at":"1970-01-01T00:00:00.000Z","id":")" +
                    kChatSync + R"(","meeting_id":")" + id + R"(","project_id":null,"role":"user"} @0)",
            }));
}

TEST_F(SyncRecords, StatusesGroupsAndDeletions) {
  struct Case {
    const char* name;
    const char* status;
    // Put into the statement as it stands, which keeps NULL and '' apart: NULL gives no summary
    // record, while an empty text still gives one.
    const char* summary;  // SQL
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"a bare ready meeting is one record", "ready", "NULL", {"meeting"}},
      {"a failed meeting with an empty summary", "failed", "''", {"meeting", "meeting_summary"}},
      {"a recording meeting", "recording", "'s'", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(conn().exec("DELETE FROM meetings"));
    add({kB, c.status});
    ASSERT_TRUE(db::execute(conn(), fmt::format("UPDATE meetings SET summary = {}", c.summary), {}));
    // The result has two layers: the outer one tells whether the read worked, the inner one is
    // empty when the meeting has nothing to sync, as while recording.
    auto change = store::changed_meeting_records(db(), kB);
    ASSERT_TRUE(change) << c.name;
    std::vector<std::string> kinds;
    if (*change)
      for (const auto& r : (*change)->records) kinds.emplace_back(vorbellix_sync::kind_name(r.envelope.kind));
    EXPECT_EQ(kinds, c.kinds) << c.name;
    EXPECT_EQ(change->has_value(), !c.kinds.empty()) << c.name;
  }
  // The meeting of the last case is still there, so the line can belong to it. Its id is kept to
  // call delete_segments once the meeting is gone.
  const std::int64_t ids[] = {add_line(kB, "x", 0, 1)};
  ASSERT_TRUE(conn().exec("DELETE FROM meetings"));
  ASSERT_TRUE(store::delete_segments(db(), ids));
  store::queue_meeting_change(db(), kB);
  // Two store calls were made for the missing meeting, but one entry is expected. It is a deletion
  // even though the meeting was last recording, so a missing row is not treated like a status that
  // holds records back.
  auto changes = queue_->take_all();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].key, std::string("meeting:") + kB);
  EXPECT_TRUE(changes[0].deletion());
}

TEST_F(SyncRecords, AGroupThatCannotBeReadIsLoggedAndTheWriteStays) {
  add({kC, "ready"});
  // The blob in place of text and the malformed id make this chat row unreadable, which fails the
  // whole group and not just its chat part.
  ASSERT_TRUE(conn().exec("INSERT INTO chat (meeting_id, role, content, created_at, sync_id) "
                          "VALUES ('0195a1b2-0000-7000-8000-00000000000c', 'user', x'01', 1, 'not-a-uuid')"));
  // The capture has to be in place before the write, because the warning is logged during it.
  core::log::Capture cap;
  auto line = store::insert_segment(db(), kC, {"You", "kept", 0, 1, store::SegmentSource::Mic}, std::nullopt);
  ASSERT_TRUE(line);
  EXPECT_TRUE(queue_->take_all().empty());
  const auto logged = cap.of(store::kLogTarget);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, core::log::Level::Warn);
  EXPECT_TRUE(logged[0].message.starts_with("sync: could not read a changed meeting: meetings database: ")) << logged[0].message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1", kC), 1);
}

// Times before 1970 round down, so -1 is millisecond 999 of the second before, not a negative
// fraction. Values too large or too small for a date fall back to the text for 0.
TEST(ChatTimes, AreRfc3339WithMilliseconds) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1742040000123, "2025-03-15T12:00:00.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(store::chat_time_text(ms), want) << ms;
}

}  // namespace
}  // namespace vorbellix::meeting::testing
