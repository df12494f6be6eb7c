/*
 * Drives the mark, list and search commands through their entry points and checks three results:
 * the answer's JSON, the rows in the database and the shell events. Each test writes rows through
 * the fixture's own connection, while the command opens the same file through the state's cell. A
 * recording is imitated by putting a RunningMeeting into the session cell, since a pressed mark
 * takes its meeting and its time from there. The clock moves only when a test sets it, so times
 * are exact.
 */
#include "meeting/commands/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "db/query.hpp"
#include "meeting/fixture.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::testing {
namespace {

using core::json::Json;

class MeetingCommands : public MeetingsFixture {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it creates clock_ and the database file. The state and
    // its database cell then share that clock, so one set_ms moves the time for all of them.
    MeetingsFixture::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    shell_ = vorbellix::testing::headless_shell();
  }
  // Replaces whatever was recording with a meeting that started at kNowMs. A press at kNowMs + x
  // is then expected at x + offset_ms.
  void record(const std::string& id, std::int64_t offset_ms = 0) {
    auto running = std::make_shared<session::RunningMeeting>();
    running->state.meeting_id = id;
    running->state.started_at = kNowMs;
    running->state.offset_ms = offset_ms;
    (*meetings_.session.lock())->running = running;
  }
  // The code under test opens the file through the state's own cell.
  MeetingState& state() { return meetings_; }
  // Joins name and payload with a space and skips other shell events, so that tests can index the
  // result. The list covers the whole test so far, not just the last command.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event.starts_with("meeting://")) out.push_back(e.event + " " + e.text);
    return out;
  }
  std::int64_t stale(const std::string& id) { return count("SELECT summary_stale FROM meetings WHERE id = ?1", id); }
  // Folds an answer and a refusal into one string, so either can be compared with a single
  // EXPECT_EQ.
  std::string answer(const vorbellix::platform::PageAnswer& a) { return a ? a->text : "error: " + a.error(); }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  MeetingState meetings_;
};

TEST_F(MeetingCommands, MarkingWithNoMeetingRecordedAnswersNull) {
  add({kA});
  EXPECT_EQ(answer(commands::mark_meeting(*shell_, state(), Json::object())), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1", kA), 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(MeetingCommands, PressesWithinTwoSecondsOfTheLastMarkAreRepeats) {
  add({kA});
  add({kB});
  struct Press {
    const char* meeting;
    std::int64_t at_ms;
    bool stored;
  };
  // Stored or not follows from the last stored mark. 11999 is 1999 ms after 10000 and 8001 is 1999
  // ms before it, so both are repeats; 12000 is a full 2000 ms away and counts. 13000 is only 1000
  // ms after kA's own 12000, but kB's mark at 12500 came in between, and a mark of another meeting
  // makes no repeat.
  const std::vector<Press> presses = {
      {kA, 10000, true},  {kA, 11999, false}, {kA, 8001, false}, {kA, 12000, true},
      {kB, 12500, true},  {kA, 13000, true},  {kA, 15000, true},
  };
  for (const Press& p : presses) {
    record(p.meeting);
    clock_->set_ms(kNowMs + p.at_ms);
    auto got = commands::mark_meeting_now(*shell_, state(), std::nullopt);
    // Two layers: a failure is the outer error, a repeat is a success holding no mark.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->has_value(), p.stored) << p.meeting << " at " << p.at_ms;
    if (*got) {
      EXPECT_EQ((*got)->start_ms, p.at_ms);
    }
  }
  // The marks at 10000, 12000, 13000 and 15000; the one at 12500 belongs to kB.
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1", kA), 4);
}

TEST_F(MeetingCommands, AMarkIsAFlaggedLineWithItsEventsInOrder) {
  add({kA});
  // A summary has to exist for the stale flag to be set, as the kB case further down shows.
  ASSERT_TRUE(conn().exec("UPDATE meetings SET summary = 'done'"));
  record(kA, 60000);
  clock_->set_ms(kNowMs + 1500);
  auto got = commands::mark_meeting(*shell_, state(), Json{{"note", "  follow up \n"}});
  ASSERT_TRUE(got) << got.error();
  auto mark = Json::parse(got->text);
  EXPECT_EQ(mark["text"], "\u2691 follow up");
  EXPECT_EQ(mark["speaker"], "Vorbellix");
  EXPECT_EQ(mark["source"], "mic");
  // 1500 ms since the start plus the offset of 60000. A mark has no length, so its end is the
  // same.
  EXPECT_EQ(mark["start_ms"], 61500);
  EXPECT_EQ(mark["end_ms"], 61500);
  EXPECT_EQ(stale(kA), 1);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 3u);
  // The line event carries exactly the answer's text, so the page gets the same JSON either way.
  EXPECT_EQ(sent[0], "meeting://line " + got->text);
  EXPECT_EQ(sent[1], "meeting://marked {\"meeting_id\":\"" + std::string(kA) + "\",\"id\":" +
                         std::to_string(mark["id"].get<std::int64_t>()) + ",\"at_ms\":61500}");
  EXPECT_TRUE(sent[2].starts_with("meeting://meeting {\"id\":\"" + std::string(kA) + "\"")) << sent[2];
  EXPECT_NE(sent[2].find("\"summary_stale\":true"), std::string::npos);
}

// The clock stands still, so all eight presses carry the same time and only the first may be
// stored. Looking at the last mark and replacing it must be one step: if two threads could both
// look before either wrote, two rows would appear.
TEST_F(MeetingCommands, MarksPressedFromManyThreadsAtOnceStoreOne) {
  add({kA});
  record(kA);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto got = commands::mark_meeting_now(*shell_, state(), std::nullopt);
      if (got && *got) ++stored;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1", kA), 1);
}

TEST_F(MeetingCommands, APoisonedLastMarkRefuses) {
  add({kA});
  record(kA);
  try {
    // The guard must still be held when the exception leaves the block; its destruction during
    // unwinding is what poisons the cell.
    auto g = meetings_.last_mark.lock();
    throw std::runtime_error("press failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(answer(commands::mark_meeting(*shell_, state(), Json::object())), "error: marks are unavailable");
}

TEST_F(MeetingCommands, MarksAtAGivenTimeNotesAndTheStaleFlag) {
  add({kA});
  add({kB});
  ASSERT_TRUE(conn().exec("UPDATE meetings SET summary = 's' WHERE id = '0195a1b2-0000-7000-8000-00000000000a'"));
  struct Case {
    const char* name;
    const char* meeting;
    Json args;
    std::string text;
    std::int64_t at;
  };
  const std::vector<Case> cases = {
      {"before the start", kA, {{"atMs", -5}}, "\u2691", 0},
      {"a note of spaces", kA, {{"atMs", 10}, {"note", "   "}}, "\u2691", 10},
      {"a note", kB, {{"atMs", 20}, {"note", "\u00a0check this\u2003"}}, "\u2691 check this", 20},
  };
  for (const Case& c : cases) {
    Json a = c.args;
    a["meetingId"] = c.meeting;
    auto got = commands::add_meeting_mark(*shell_, state(), a);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    const auto line = Json::parse(got->text);
    EXPECT_EQ(line["text"], c.text) << c.name;
    EXPECT_EQ(line["start_ms"], c.at) << c.name;
  }
  EXPECT_EQ(stale(kA), 1);
  EXPECT_EQ(stale(kB), 0) << "no summary, nothing to make stale";
  // A mark placed at a given time sends no marked event, unlike a press during the recording.
  for (const auto& e : events()) EXPECT_FALSE(e.starts_with("meeting://marked")) << e;
  auto unknown = commands::add_meeting_mark(*shell_, state(), {{"meetingId", "nope"}, {"atMs", 1}});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("meetings database: ")) << unknown.error();
  EXPECT_FALSE(commands::add_meeting_mark(*shell_, state(), {{"meetingId", kA}}));

  auto marks = commands::meeting_marks(state(), {{"meetingId", kA}});
  ASSERT_TRUE(marks);
  // Two of the three cases went to kA. A meeting without a row, such as kC, has an empty list and
  // is no error.
  EXPECT_EQ(Json::parse(marks->text).size(), 2u);
  EXPECT_EQ(answer(commands::meeting_marks(state(), {{"meetingId", kC}})), "[]");
}

TEST_F(MeetingCommands, OnlyMarksAreRemoved) {
  add({kA});
  ASSERT_TRUE(conn().exec("UPDATE meetings SET summary = 's'"));
  // The text starts with the flag like a mark's, but source and speaker differ. The removal must
  // go by those and not by the text.
  ASSERT_TRUE(db::execute(conn(),
                          "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES "
                          "(?1, 'system', 'Them', 5, 5, ?2)",
                          {std::string(kA), "\u2691 not mine"}));
  const std::int64_t them = conn().last_insert_rowid();
  auto mark = commands::add_meeting_mark(*shell_, state(), {{"meetingId", kA}, {"atMs", 7}});
  ASSERT_TRUE(mark);
  const std::int64_t id = Json::parse(mark->text)["id"];
  // Adding the mark has set the flag already. Clearing it here means the 1 checked below can only
  // come from the removal.
  ASSERT_TRUE(conn().exec("UPDATE meetings SET summary_stale = 0"));
  const std::size_t before = events().size();

  EXPECT_EQ(answer(commands::remove_meeting_mark(*shell_, state(), {{"id", them}})), "false");
  EXPECT_EQ(answer(commands::remove_meeting_mark(*shell_, state(), {{"id", 999}})), "false");
  // A removal that finds no mark answers false and must also stay silent.
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(answer(commands::remove_meeting_mark(*shell_, state(), {{"id", id}})), "true");
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1", kA), 1);
  EXPECT_EQ(stale(kA), 1);
  auto sent = events();
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "meeting://line-removed {\"meeting_id\":\"" + std::string(kA) + "\",\"id\":" + std::to_string(id) + "}");
  EXPECT_TRUE(sent[1].starts_with("meeting://meeting ")) << sent[1];
}

TEST_F(MeetingCommands, ListAndSearchAnswerJsonOrTexts) {
  // Five rows more than the 200 a list without a limit returns. The index doubles as the start
  // time, so m204 is the newest and comes first.
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO meetings (id, title, started_at, status) VALUES (?1, ?2, ?3, 'ready')",
                            {fmt::format("m{:03}", i), fmt::format("Meeting {}", i), i}));
  }
  auto all = commands::list_meetings_body(state(), Json::object());
  ASSERT_TRUE(all) << all.error();
  const auto list = Json::parse(all->text);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["id"], "m204");
  EXPECT_EQ(list[0].size(), 22u);
  // The bound is exclusive: m003 started at exactly 3 and is left out, which leaves m002 and m001.
  auto page = commands::list_meetings_body(state(), {{"until", 3}, {"limit", 2}});
  ASSERT_TRUE(page);
  const auto earlier = Json::parse(page->text);
  ASSERT_EQ(earlier.size(), 2u);
  EXPECT_EQ(earlier[0]["id"], "m002");
  EXPECT_EQ(earlier[1]["id"], "m001");
  EXPECT_FALSE(commands::list_meetings_body(state(), {{"limit", -1}}));
  EXPECT_FALSE(commands::search_meetings_body(state(), Json::object()));
  // Never indexed: found by title only, through a query without search words.
  EXPECT_EQ(answer(commands::search_meetings_body(state(), {{"query", "Meeting 1"}})), "[]");
  auto hits = commands::search_meetings_body(state(), {{"query", " 1 "}});
  ASSERT_TRUE(hits) << hits.error();
  // Meeting 100 to Meeting 199 alone are a hundred titles with a 1, so 30 is the cap on hits and
  // not the number of matches.
  EXPECT_EQ(Json::parse(hits->text).size(), 30u);
  EXPECT_EQ(answer(commands::search_meetings_body(state(), {{"query", "zzzz"}})), "[]");
}

}  // namespace
}  // namespace vorbellix::meeting::testing
