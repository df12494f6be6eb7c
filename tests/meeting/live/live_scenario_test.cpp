// Scripted live transcripts: what the pages hear and what meetings.sqlite holds afterwards.
//
// Any script can be run by hand (tests/meeting/scenarios/ holds one that walks a short meeting):
//   VX_LIVE_SCENARIO=script.json VX_LIVE_SCENARIO_OUT=/tmp/out test_meeting --gtest_filter='LiveScenario.FromTheFileNamed*'
// prints every line and leaves /tmp/out/meetings.sqlite.
#include "meeting/live/live_scenario.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "meeting/fixture.hpp"

namespace vorbellix::meeting::testing {
namespace {

using Lines = std::vector<std::string>;

// Gives each test a database with one meeting, kA, in status recording. A test hands run() a
// script, then looks at the lines it returned through only() and at the segments table through
// rows(). The engine list is consumed in order, one answer for each decode that really starts, so
// a script with a wrong idea of the scheduling gives its lines the wrong texts.
class LiveScenario : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    add({kA, "recording", kNowMs});
  }
  Lines run(std::string_view script) {
    // The run works on the fixture's database and manual clock, so rows() can read what it stored
    // and time moves only as the script says.
    LiveScenarioRun run(kA, meetings_db(), clock_);
    return run.run(core::json::Json::parse(script));
  }
  // The lines of one kind, without their name.
  static Lines only(const Lines& all, std::string_view name) {
    Lines out;
    for (const auto& l : all)
      if (l.starts_with(std::string(name) + "\t")) out.push_back(l.substr(name.size() + 1));
    return out;
  }
  Lines rows() {
    Lines out;
    // Ordering by id lists the rows as they were inserted, which is not always by time. A missing
    // number in the expected ids means that row was deleted.
    auto stmt = conn().prepare("SELECT id, source, speaker, start_ms, end_ms, text FROM segments ORDER BY id");
    EXPECT_TRUE(stmt);
    while (true) {
      auto more = (*stmt).step();
      if (!more || !*more) break;
      const auto& r = (*stmt).row();
      out.push_back(std::to_string(*r.get<std::int64_t>(0)) + " " + *r.get<std::string>(1) + " " + *r.get<std::string>(2) + " [" +
                    std::to_string(*r.get<std::int64_t>(3)) + "," + std::to_string(*r.get<std::int64_t>(4)) + "] " +
                    *r.get<std::string>(5));
    }
    return out;
  }
};

constexpr std::string_view kId = R"("meeting_id":"0195a1b2-0000-7000-8000-00000000000a")";
// Puts the meeting id before the other fields. Payloads are compared as text, so the order of the
// keys counts as much as their values.
std::string with_id(std::string_view body) { return "{" + std::string(kId) + "," + std::string(body) + "}"; }

// Echo has to be found whichever side is decoded first. In the first pair the microphone line is
// stored as row 1 and removed once the other side's longer line arrives. In the second pair the
// other side is already there, so the microphone line is cut before it is stored.
TEST_F(LiveScenario, EchoIsCutFromTheMicrophoneBothWays) {
  const Lines out = run(R"({
    "engine": [
      {"text": "we should ship the release on friday"},
      {"text": "ok we should ship the release on friday morning"},
      {"text": "thanks everyone for coming"},
      {"text": "thanks everyone for coming today"}
    ],
    "steps": [
      {"speech": {"source": "mic", "start": 1000, "end": 3000}},
      {"speech": {"source": "system", "start": 500, "end": 3000}},
      {"speech": {"source": "system", "start": 10000, "end": 11000}},
      {"speech": {"source": "mic", "start": 10000, "end": 13000}}
    ]})");
  // The microphone line that only repeated the other side goes; the one that holds more is cut.
  EXPECT_EQ(only(out, "meeting://line-removed"), Lines{with_id(R"("id":1)")});
  // Row 4 shows how times follow a cut: five words share 3000 ms, 600 ms each, and the four echoed
  // words at the front move the start from 10000 to 12400.
  EXPECT_EQ(rows(), (Lines{"2 system Them [500,3000] ok we should ship the release on friday morning",
                           "3 system Them [10000,11000] thanks everyone for coming", "4 mic You [12400,13000] today"}));
  // Four lines were announced although three rows remain, because row 1 went out to the pages
  // before it turned out to be echo.
  EXPECT_EQ(only(out, "meeting://line").size(), 4u);
}

// The second partial brings 500 ms of new audio, past the 400 ms needed after a quick decode, so
// it is decoded too. Both decodes agree on the five characters 今日は会議, which become the stable
// part; です and OK were heard once and stay unsettled.
TEST_F(LiveScenario, PreviewsSettleWordsAndJoinCjkWithoutSpaces) {
  const Lines out = run(R"({
    "engine": [
      {"text": "今日は 会議"},
      {"text": "今日は 会議です OK"},
      {"text": "今日は会議です。OK thanks"}
    ],
    "steps": [
      {"partial": {"source": "system", "start": 0, "end": 800}},
      {"advance_ms": 500},
      {"partial": {"source": "system", "start": 0, "end": 1300}},
      {"speech": {"source": "system", "start": 0, "end": 2000}}
    ]})");
  const Lines previews = only(out, "meeting://preview");
  ASSERT_EQ(previews.size(), 3u);
  EXPECT_EQ(previews[0], with_id(R"("source":"system","start_ms":0,"end_ms":800,"text":"今日は会議","stable":"")"));
  EXPECT_EQ(previews[1], with_id(R"("source":"system","start_ms":0,"end_ms":1300,"text":"今日は会議です OK","stable":"今日は会議")"));
  // The stored line's span with an empty text takes the preview's place.
  EXPECT_EQ(previews[2], with_id(R"("source":"system","start_ms":0,"end_ms":2000,"text":"","stable":"")"));
}

// Each notice gets the meeting id after its own fields. Both speech steps fail to decode, but the
// second error, "engine still down", must not reach the pages, and neither stretch leaves a row.
// The levels 0.5 and 0.25 are exact in binary, so their printed form has no rounding digits.
TEST_F(LiveScenario, NoticesCarryTheMeetingAndOnlyTheFirstFailureIsShown) {
  const Lines out = run(R"({
    "engine": [{"error": "engine down"}, {"error": "engine still down"}],
    "steps": [
      {"notice": "levels", "mic": 0.5, "system": 0.25},
      {"notice": "system_silent"},
      {"notice": "mic_lost"},
      {"speech": {"source": "mic", "start": 0, "end": 1000}},
      {"speech": {"source": "mic", "start": 2000, "end": 3000}}
    ]})");
  EXPECT_EQ(only(out, "meeting://notice"), (Lines{R"({"kind":"levels","mic":0.5,"system":0.25,)" + std::string(kId) + "}",
                                                  R"({"kind":"system_silent",)" + std::string(kId) + "}",
                                                  R"({"kind":"mic_lost",)" + std::string(kId) + "}",
                                                  R"({"kind":"transcription_failed","message":"engine down",)" + std::string(kId) + "}"}));
  EXPECT_TRUE(rows().empty());
}

// The growing utterance is decoded again only once enough new audio came for what the last decode
// cost: 400 ms after a 250 ms decode, four times the cost after a 350 ms one, never after a decode
// of more than a second while a new utterance goes at once.
TEST_F(LiveScenario, TheRedecodeRuleOnAVirtualClock) {
  const Lines out = run(R"({
    "engine": [
      {"text": "one", "took_ms": 250},
      {"text": "one two", "took_ms": 350},
      {"text": "one two three", "took_ms": 1001},
      {"text": "new", "took_ms": 100}
    ],
    "steps": [
      {"partial": {"source": "mic", "start": 0, "end": 500}},
      {"partial": {"source": "mic", "start": 0, "end": 800}},
      {"partial": {"source": "mic", "start": 0, "end": 900}},
      {"partial": {"source": "mic", "start": 0, "end": 2299}},
      {"partial": {"source": "mic", "start": 0, "end": 2300}},
      {"partial": {"source": "mic", "start": 0, "end": 9000}},
      {"partial": {"source": "mic", "start": 10000, "end": 10500}}
    ]})");
  // The first decode ends at audio 500, so 800 is too early and 900 is just enough. The second
  // cost 350 ms and asks for 1400 ms more: 2299 is refused, 2300 goes. After the 1001 ms decode
  // even 9000 is refused, but the utterance starting at 10000 goes. The at_ms values are the
  // summed costs: 250, then 600, then 1601.
  EXPECT_EQ(only(out, "decode"), (Lines{R"({"n":1,"source":"mic","start_ms":0,"end_ms":500,"preview":true,"at_ms":0})",
                                        R"({"n":2,"source":"mic","start_ms":0,"end_ms":900,"preview":true,"at_ms":250})",
                                        R"({"n":3,"source":"mic","start_ms":0,"end_ms":2300,"preview":true,"at_ms":600})",
                                        R"({"n":4,"source":"mic","start_ms":10000,"end_ms":10500,"preview":true,"at_ms":1601})"}));
}

TEST_F(LiveScenario, BothSourcesReadyTheOneDecodedLongerAgoGoesFirst) {
  // The first two stretches are decoded as they come, at 0 s and 3 s on the virtual clock. The
  // hold keeps the third decode unfinished from 5 s until the release, so the last two stretches
  // have to wait and the scheduler must choose between them.
  const Lines out = run(R"({
    "engine": [{"text": "a"}, {"text": "b"}, {"text": "c", "hold": true}, {"text": "d"}, {"text": "e"}],
    "steps": [
      {"speech": {"source": "system", "start": 0, "end": 1000}},
      {"advance_ms": 3000},
      {"speech": {"source": "mic", "start": 2000, "end": 3000}},
      {"advance_ms": 2000},
      {"speech": {"source": "mic", "start": 5000, "end": 6000}},
      {"speech": {"source": "system", "start": 5000, "end": 6000}},
      {"speech": {"source": "mic", "start": 8000, "end": 9000}},
      {"release": true}
    ]})");
  const Lines decodes = only(out, "decode");
  // The checks below index up to decodes[4], so the count has to stop the test when it is short.
  ASSERT_EQ(decodes.size(), 5u);
  // The third decode (the microphone's, held) lets both sources queue; the other side was decoded 5 s ago, the microphone 0 s ago.
  EXPECT_NE(decodes[3].find(R"("source":"system","start_ms":5000)"), std::string::npos) << decodes[3];
  EXPECT_NE(decodes[4].find(R"("source":"mic","start_ms":8000)"), std::string::npos) << decodes[4];
}

TEST_F(LiveScenario, TheEndWithADecodeRunningStillStoresItsLine) {
  // The end step stands before the release on purpose: at that moment one decode is running and a
  // second stretch has not started. Both must still become rows.
  const Lines out = run(R"({
    "engine": [{"text": "the last words of the meeting", "hold": true}, {"text": "and the ones queued behind them"}],
    "steps": [
      {"speech": {"source": "mic", "start": 0, "end": 2000}},
      {"speech": {"source": "mic", "start": 3000, "end": 5000}},
      {"end": "user"},
      {"release": true}
    ]})");
  EXPECT_EQ(rows(), (Lines{"1 mic You [0,2000] the last words of the meeting", "2 mic You [3000,5000] and the ones queued behind them"}));
}

// The first five speech and turn decodes use answers one to five: rows 1 and 2, the two turns of
// the split, then row 5. Splitting row 2 removes it and inserts rows 3 and 4 with a turn's times
// and label each. Row 5 keeps its speaker, span and edited text, though answers for its two turns
// are ready.
TEST_F(LiveScenario, LabelAnswersRelabelOrSplitALineButNeverAnEditedOne) {
  const Lines out = run(R"({
    "engine": [
      {"text": "first point from the other side"},
      {"text": "hello from ana and bob"},
      {"text": "hello from ana"},
      {"text": "and bob"},
      {"text": "a line the user will edit"},
      {"text": "a line"},
      {"text": "the user will edit"}
    ],
    "steps": [
      {"speech": {"source": "system", "start": 0, "end": 1000}},
      {"relabel": {"row": 1, "current": "Them", "label": "Ana"}},
      {"relabel": {"row": 1, "current": "Ana", "label": "Ana"}},
      {"speech": {"source": "system", "start": 40000, "end": 42000}},
      {"split": {"row": 2, "current": "Them", "turns": [{"start": 40000, "end": 41000, "label": "Ana"}, {"start": 41000, "end": 42000, "label": "Bob"}]}},
      {"speech": {"source": "system", "start": 80000, "end": 81000}},
      {"edit": {"row": 5, "text": "a line the user edited"}},
      {"split": {"row": 5, "current": "Them", "turns": [{"start": 80000, "end": 80400, "label": "Ana"}, {"start": 80400, "end": 81000, "label": "Bob"}]}}
    ]})");
  EXPECT_EQ(only(out, "meeting://line-removed"), Lines{with_id(R"("id":2)")});
  EXPECT_EQ(rows(), (Lines{"1 system Ana [0,1000] first point from the other side", "3 system Ana [40000,41000] hello from ana",
                           "4 system Bob [41000,42000] and bob", "5 system Them [80000,81000] a line the user edited"}));
}

// A plain TEST without the fixture, so it builds its own home, clock, database and meeting row.
// Without the variable it is skipped rather than failed, which keeps ordinary runs green.
TEST(LiveScenarioFile, FromTheFileNamedInVX_LIVE_SCENARIO) {
  const char* path = std::getenv("VX_LIVE_SCENARIO");
  if (path == nullptr) GTEST_SKIP() << "set VX_LIVE_SCENARIO to a script to run it";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  vorbellix::testing::TempHome home;
  // Starting from the fixed kNowMs instead of the real time lets the same script print the same
  // times on each run.
  auto clock = std::make_shared<core::ManualClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)));
  const auto db_path = home.app_dir() / "meetings.sqlite";
  {
    // Creates the database and the meeting row the run will write under, as SetUp does for the
    // fixture. The inner scope drops this connection before the run begins.
    auto opened = store::open(db_path, *clock);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(db::execute(opened->conn, "INSERT INTO meetings (id, started_at, status) VALUES (?1, ?2, 'recording')",
                            {std::string(kA), kNowMs}));
  }
  store::MeetingDbCell cell{"meetings database"};
  {
    LiveScenarioRun run(kA, cell, clock);
    for (const auto& line : run.run(core::json::Json::parse(text.str()))) std::cout << line << '\n';
  }
  // What the cell holds is let go before the file is copied below, so the copy is not taken from a
  // database this test still has open.
  cell.lock_ignoring_poison()->reset();
  if (const char* out = std::getenv("VX_LIVE_SCENARIO_OUT")) {
    std::filesystem::create_directories(out);
    // Overwriting lets the same output directory serve run after run; without the option copy_file
    // fails when the target exists.
    std::filesystem::copy_file(db_path, std::filesystem::path(out) / "meetings.sqlite", std::filesystem::copy_options::overwrite_existing);
    std::cout << "meetings.sqlite left in " << out << '\n';
  }
}

}  // namespace
}  // namespace vorbellix::meeting::testing
