/*
 * Follows live speech from capture event to stored transcript row, first piece by piece and then
 * through the whole pipeline. Capture events become pending partials or queued jobs, the scheduler
 * picks which source is decoded next, and the decoded text becomes either a preview or a stored
 * line. Storing compares the line with recent lines of the other source, so that words the
 * microphone picked up from the other side are cut or deleted. The tests watch this through a sink
 * that writes down each call as text, and through the rows of the segments table. Source 0 is the
 * microphone throughout and source 1 the other side.
 */
#include "meeting/live/live.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "db/query.hpp"
#include "meeting/fixture.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/store/queries.hpp"

namespace vorbellix::meeting::testing {
namespace {

using live::LineChange;
using live::LiveLine;
using live::RecentLines;

// Every call as one text line, in order.
class RecordingLineSink final : public live::LiveLineSink {
 public:
  // The number printed after "stored" is the kind of change: in the expectations below 0 is a new
  // line, 1 a line shortened by echo removal and 2 a relabelled one. The language is added in
  // brackets only when there is one.
  void line_stored(const store::Segment& l, const std::optional<std::string>& language, LineChange change) override {
    add("stored " + std::to_string(static_cast<int>(change)) + " " + l.speaker + " [" + std::to_string(l.start_ms) + "," +
        std::to_string(l.end_ms) + "] " + l.text + (language ? " (" + *language + ")" : ""));
  }
  void line_removed(std::string_view, std::int64_t id) override { add("removed " + std::to_string(id)); }
  void preview(const live::LinePreview& p) override { add("preview " + live::line_preview_json(p).dump()); }
  void line_transcribed(const std::optional<std::string>&, std::string_view text) override { add("transcribed " + std::string(text)); }
  void report_transcription_failure(std::string_view m) override { add("failure " + std::string(m)); }
  settings::Dictionary dictionary_settings() override { return dictionary; }
  void line_written(bool other, std::int64_t s, std::int64_t e, std::uint64_t q) override {
    add("written " + std::string(other ? "other" : "mic") + " " + std::to_string(s) + "-" + std::to_string(e) + " q" + std::to_string(q));
  }
  // Durations differ from run to run, so recording them would break the exact comparisons of the
  // call list.
  void timing(live::TimingStage, std::uint64_t, std::chrono::nanoseconds) override {}

  // Hands over the calls and empties the list in one step under the lock. Each expectation
  // therefore sees only what happened since the previous take(), and tests call it after their
  // setup to throw those calls away.
  std::vector<std::string> take() {
    std::lock_guard l(m);
    return std::exchange(calls, {});
  }
  settings::Dictionary dictionary;

 private:
  void add(std::string s) {
    std::lock_guard l(m);
    calls.push_back(std::move(s));
  }
  std::mutex m;
  std::vector<std::string> calls;
};

// Works on store_live_line directly, without scheduling or decoding. The two windows of recent
// lines live in the fixture, so each store() in a test is judged against the lines stored before
// it.
class LiveLines : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    add({kA, "recording", kNowMs});
  }
  // The result has two levels: an error if storing failed, and otherwise an optional row id that
  // is empty when the whole line was echo and nothing was written.
  live::StoreLineResult store(std::uint8_t source, std::string text, std::int64_t start, std::int64_t end) {
    auto g = store::db(meetings_db());
    EXPECT_TRUE(g);
    return live::store_live_line(*g->get(), sink_, {}, kA, LiveLine{source, std::nullopt, std::nullopt, std::move(text), start, end},
                                    mic_, other_);
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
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
  RecordingLineSink sink_;
  // Recent lines of each source, which echo detection compares against. They must change along
  // with the table: a microphone line deleted as echo leaves mic_ too.
  RecentLines mic_, other_;
};

TEST_F(LiveLines, AMicrophoneLineWithoutOverlapIsStoredTrimmedWithItsTimes) {
  auto id = store(0, "  hello there my friend ", 1000, 3000);
  ASSERT_TRUE(id && *id);
  // Comparing the whole list also shows that nothing else was reported, such as a removal.
  EXPECT_EQ(sink_.take(), std::vector<std::string>{"stored 0 You [1000,3000] hello there my friend"});
  ASSERT_EQ(mic_.lines.size(), 1u);
}

// Covers a microphone line that arrives after the other side's. In the first case seven words
// share 7000 ms, so the one word kept gets 1000 ms and the span becomes 700 to 1700.
TEST_F(LiveLines, TheOtherSidesWordsAreCutFromAnOverlappingMicrophoneLine) {
  ASSERT_TRUE(store(1, "one two three four five six", 0, 3000));
  sink_.take();
  // The last six words echo the other side: the first word stays, its end moves to start + d/7.
  ASSERT_TRUE(store(0, "Hello one two three four five six", 700, 7700));
  EXPECT_EQ(sink_.take(), std::vector<std::string>{"stored 0 You [700,1700] Hello"});
  // Two shared words are chance.
  ASSERT_TRUE(store(0, "three four cats", 2000, 2600));
  EXPECT_EQ(sink_.take(), std::vector<std::string>{"stored 0 You [2000,2600] three four cats"});
  // All echo: nothing stored, nothing said.
  auto none = store(0, "one two three four five", 2000, 3000);
  ASSERT_TRUE(none);
  // The call succeeds but carries no id, so a caller has to test both levels before using the row.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(sink_.take().empty());
}

// The opposite order: the microphone lines are stored first and have to be corrected afterwards.
// While other_ is empty there is nothing to compare with, so all three go in whole.
TEST_F(LiveLines, AnOtherSideLineDeletesMicrophoneEchoAndShortensMicrophoneLinesThatHoldIt) {
  auto echo = store(0, "alpha beta gamma delta", 1000, 2000);
  auto mixed = store(0, "yes alpha beta gamma delta", 2000, 3000);
  auto far = store(0, "alpha beta gamma delta", 10'000, 11'000);
  ASSERT_TRUE(echo && mixed && far);
  sink_.take();
  // The new line ends at 3000, far from the third microphone line at 10000, which therefore keeps
  // the same four words. The mixed line has five words in 1000 ms, so "yes" keeps 200 ms and ends
  // at 2200. Corrections to old lines are reported before the new line itself.
  ASSERT_TRUE(store(1, "alpha beta gamma delta", 1000, 3000));
  const auto calls = sink_.take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "stored 1 You [2000,2200] yes");
  EXPECT_EQ(calls[1], "removed " + std::to_string(**echo));
  EXPECT_EQ(calls[2], "stored 0 Them [1000,3000] alpha beta gamma delta");
  EXPECT_EQ(mic_.lines.size(), 2u);  // the shortened one and the far one
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(LiveLines, EchoRemovalLeavesALineTheUserEditedAlone) {
  auto mine = store(0, "alpha beta gamma delta", 1000, 2000);
  ASSERT_TRUE(mine && *mine);
  // Changes the row behind the window's back: mic_ still holds the original words, which match the
  // other side in full. Only what the row itself says can protect it, and original_text beside a
  // different text is how an edited row looks.
  ASSERT_TRUE(db::execute(conn(), "UPDATE segments SET original_text = text, text = 'my words' WHERE id = ?1", {**mine}));
  sink_.take();
  ASSERT_TRUE(store(1, "alpha beta gamma delta", 1000, 2000));
  EXPECT_EQ(sink_.take(), std::vector<std::string>{"stored 0 Them [1000,2000] alpha beta gamma delta"});
  EXPECT_EQ(rows().front(), std::to_string(**mine) + " mic You [1000,2000] my words");
}

// The bound is exclusive: a gap of exactly 2500 ms is already outside, 2499 ms is inside. The
// microphone line has no length, so the gaps on both sides are measured from the same instant,
// 10000.
TEST_F(LiveLines, TheEchoWindowIsTwoAndAHalfSecondsEachSide) {
  for (const auto& [start, end, kept] : std::vector<std::tuple<std::int64_t, std::int64_t, bool>>{
           {12'500, 13'000, true},   // starts 2500 after the microphone line ends
           {5'000, 7'500, true},     // ends 2500 before it starts
           {12'499, 13'000, false},  // within the window
       }) {
    // Rows from the previous case stay in the table, but with both windows emptied they can't take
    // part in the next comparison.
    mic_ = {};
    other_ = {};
    ASSERT_TRUE(store(0, "alpha beta gamma delta", 10'000, 10'000));
    ASSERT_TRUE(store(1, "alpha beta gamma delta", start, end));
    EXPECT_EQ(mic_.lines.size(), kept ? 1u : 0u) << start;
  }
}

// The newest line ends at 45000, so the limit is 15000. The first line ends exactly there and is
// dropped; the second ends 1 ms later and stays although it starts before the limit, so the end
// time decides.
TEST_F(LiveLines, TheWindowKeepsThirtySecondsOfLines) {
  ASSERT_TRUE(store(0, "first line here", 0, 15'000));
  ASSERT_TRUE(store(0, "second line here", 14'000, 15'001));
  ASSERT_TRUE(store(0, "third line here", 40'000, 45'000));
  ASSERT_EQ(mic_.lines.size(), 2u);
  EXPECT_EQ(mic_.lines[0].text, "second line here");
  // With keep_all set nothing more is dropped: a line ending at 95000 would otherwise push out
  // both earlier ones. Lines dropped before do not come back, hence three and not four.
  mic_.keep_all = true;
  ASSERT_TRUE(store(0, "fourth line here", 90'000, 95'000));
  EXPECT_EQ(mic_.lines.size(), 3u);
}

TEST_F(LiveLines, DeletesRunInOneTransactionAndReportOnlyWhatWent) {
  const auto a = add_line(kA, "a", 0, 1);
  const auto b = add_line(kA, "b", 0, 1, std::string("edited"));
  // One plain row, one edited row and one id that has no row. Only the first may be reported, so
  // the result tells what was really deleted and not what was asked for.
  std::vector<std::int64_t> ids{a, b, 999};
  auto g = store::db(meetings_db());
  ASSERT_TRUE(g);
  auto gone = store::delete_unedited_segments(*g->get(), ids);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::vector<std::int64_t>{a});
}

// Uses a hand-built LiveState, since relabelling also has to update what the state remembers and
// not only the row.
TEST_F(LiveLines, ARelabelWritesTheSpeakerAndSaysSo) {
  live::LiveState st;
  st.meeting_id = kA;
  st.db = &meetings_db();
  st.clock = clock_;
  auto shared = std::make_shared<RecordingLineSink>();
  st.sink = shared;
  auto [stored, id] = live::persist_live_line(st, {}, LiveLine{1, std::string("Ana"), std::string("en"), "hello all of you", 0, 900});
  ASSERT_TRUE(stored);
  ASSERT_TRUE(st.last_labelled_line);
  EXPECT_EQ(st.last_labelled_line->speaker, "Ana");
  // Only the id and the new speaker are passed, yet the report must again carry the span, text and
  // language of the stored line.
  live::relabel_line(st, id, "Bo");
  const auto calls = shared->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "stored 2 Bo [0,900] hello all of you (en)");
  // The remembered line has to follow the row, or the state would go on naming the old speaker.
  EXPECT_EQ(st.last_labelled_line->speaker, "Bo");
}

// ---- scheduling -------------------------------------------------------------------------------

TEST(LiveRedecode, NewAudioNeededAfterADecode) {
  // Up to 300 ms the wait is a flat 400 ms. From 301 ms it is four times the cost, so it jumps to
  // 1204, and it reaches 4000 at 1000 ms. Above that there is no value at all: a growing utterance
  // is not decoded again.
  const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> table{
      {0, 400}, {250, 400}, {300, 400}, {301, 1204}, {350, 1400}, {1000, 4000}, {1001, std::nullopt}};
  for (const auto& [took, need] : table) EXPECT_EQ(live::redecode_after_ms(took), need) << took;
}

// The answer is 0 for the microphone, 1 for the other side and empty when neither may start yet.
// When neither has finished a decode, the microphone wins the tie.
TEST(LiveRedecode, TheSourceDecodedLongestAgoGoesFirst) {
  using live::SourceChoice;
  // A fixed instant keeps the test off the real clock, and the 100 s leave room to subtract from
  // it.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  SourceChoice mic{true, true, 0, 1000, std::nullopt, t0 - std::chrono::seconds(2)};
  SourceChoice other{true, true, 0, 1000, std::nullopt, t0 - std::chrono::seconds(5)};
  EXPECT_EQ(live::choose_source(mic, other), 1);
  mic.last_finished.reset();
  other.last_finished.reset();
  EXPECT_EQ(live::choose_source(mic, other), 0);

  // A growing utterance after a 1001 ms decode waits; one that starts anew goes at once.
  SourceChoice slow{true, false, 0, 5000, live::LastHypothesis{0, 1000, std::chrono::milliseconds(1001), {}}, t0};
  EXPECT_EQ(live::choose_source(slow, {}), std::nullopt);
  slow.pending_start = 1000;
  EXPECT_EQ(live::choose_source(slow, {}), 0);
  // After a 250 ms decode: 400 ms of new audio.
  SourceChoice quick{true, false, 0, 1399, live::LastHypothesis{0, 1000, std::chrono::milliseconds(250), {}}, t0};
  EXPECT_EQ(live::choose_source(quick, {}), std::nullopt);
  quick.pending_end = 1400;
  EXPECT_EQ(live::choose_source(quick, {}), 0);
}

// ---- previews ----------------------------------------------------------------------------------

live::HypothesisResult said(std::string text, std::int64_t start = 0, std::uint8_t source = 0) {
  return {source, start, start + 1000, std::move(text), std::chrono::milliseconds(100)};
}

TEST(LivePreview, WordsSettleOnceTwoDecodesAgree) {
  live::LiveState st;
  st.clock = std::make_shared<core::SystemClock>();
  st.meeting_id = kA;
  auto p = live::agree_hypothesis(st, said("the quick brown"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "the quick brown");
  EXPECT_EQ(p->stable, "");
  // Case and punctuation don't count when two decodes are compared: "the" agrees with "The" and
  // "quick" with "quick,". Then "brown" against "fox" stops the run, so two words settle.
  p = live::agree_hypothesis(st, said("The quick, fox jumps"));
  ASSERT_TRUE(p);
  // The settled words keep the spelling of the decode that settled them.
  EXPECT_EQ(p->stable, "The quick,");
  EXPECT_EQ(p->text, "The quick, fox jumps");
  // A contradiction keeps the settled words; the tail follows the last settled word where it recurs.
  p = live::agree_hypothesis(st, said("a quick fox"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stable, "The quick,");
  EXPECT_EQ(p->text, "The quick, fox");
  // Another stretch starts over.
  p = live::agree_hypothesis(st, said("new words", 5000));
  EXPECT_EQ(p->stable, "");
}

// Spaces in the input separate tokens but are not kept. Joining puts a space back unless both
// neighbours are CJK characters, so "good" is set apart while 今日 stays together.
TEST(LivePreview, CjkCharactersAreTokensAndJoinWithoutSpaces) {
  EXPECT_EQ(live::preview_tokens("今日は good 天気"), (std::vector<std::string>{"今", "日", "は", "good", "天", "気"}));
  EXPECT_EQ(live::join_tokens({"今", "日", "good", "天", "気"}), "今日 good 天気");
}

TEST(LivePreview, AFinishedStretchOrAnEmptyTextShowsNothing) {
  live::LiveState st;
  st.clock = std::make_shared<core::SystemClock>();
  // A stretch starting at 0 already counts as finished when finished_until is 0, so this late
  // result must not bring back a preview for it.
  st.line_states[0].finished_until = 0;
  EXPECT_FALSE(live::agree_hypothesis(st, said("late words")));
  // The hypothesis is remembered though nothing is shown, because the redecode rule measures new
  // audio and cost from the last decode.
  EXPECT_TRUE(st.line_states[0].last_hypothesis);
  live::LiveState st2;
  st2.clock = st.clock;
  EXPECT_FALSE(live::agree_hypothesis(st2, said("")));
  EXPECT_TRUE(st2.line_states[0].last_hypothesis);
}

// ---- capture events ----------------------------------------------------------------------------

record::CaptureEvent speech_event(record::CaptureEvent::Kind kind, std::uint8_t source, std::int64_t start, std::int64_t end) {
  record::CaptureEvent e;
  e.kind = kind;
  e.speech = {source, std::vector<float>(16, 0.1f), start, end};
  return e;
}

// Feeds handle_capture_event directly and checks each of the places an event can end up: a pending
// partial, the job queue, the notice callback, the prompt callback or the end reason.
TEST(LiveCaptureEvents, PartialsJobsNoticesAndPrompts) {
  live::LiveState st;
  st.clock = std::make_shared<core::ManualClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)));
  std::optional<record::StopReason> ended;
  std::vector<std::string> notices, prompts;
  st.ask_prompt = [&](session::prompt::PromptKind k) { prompts.push_back(session::prompt::kind_log_text(k)); };
  auto notice = [&](core::json::OrderedJson j) { notices.push_back(j.dump()); };

  live::handle_capture_event(st, speech_event(record::CaptureEvent::Kind::PartialSpeech, 0, 1000, 2000), ended, notice);
  live::handle_capture_event(st, speech_event(record::CaptureEvent::Kind::PartialSpeech, 1, 5000, 6000), ended, notice);
  // A finished stretch replaces the pending partial of its own source that it covers, and is
  // queued as a job. The other side's partial starts at 5000, after its finished stretch, so it
  // belongs to later speech and stays.
  live::handle_capture_event(st, speech_event(record::CaptureEvent::Kind::Speech, 0, 1000, 2500), ended, notice);
  live::handle_capture_event(st, speech_event(record::CaptureEvent::Kind::Speech, 1, 1000, 2500), ended, notice);
  EXPECT_FALSE(st.line_states[0].pending_partial);
  EXPECT_TRUE(st.line_states[1].pending_partial);  // it started after the finished stretch
  EXPECT_EQ(st.jobs.size(), 2u);
  live::handle_capture_event(st, speech_event(record::CaptureEvent::Kind::PartialSpeech, 0, 1000, 3000), ended, notice);
  EXPECT_FALSE(st.line_states[0].pending_partial);  // stale

  record::CaptureEvent levels;
  levels.kind = record::CaptureEvent::Kind::Notice;
  // JSON has no NaN, so the level has to come out as null.
  levels.notice.mic = std::numeric_limits<float>::quiet_NaN();
  levels.notice.system = 0.5f;
  live::handle_capture_event(st, levels, ended, notice);
  record::CaptureEvent notes = levels;
  // Clears the levels taken over by the copy, so that only the fields set below describe this
  // notice.
  notes.notice = {};
  notes.notice.kind = record::CaptureNotice::Kind::StillTakingNotes;
  notes.notice.hours = 2;
  notes.notice.recently_active = true;
  live::handle_capture_event(st, notes, ended, notice);
  notes.notice.recently_active = false;
  live::handle_capture_event(st, notes, ended, notice);
  record::CaptureEvent end;
  end.kind = record::CaptureEvent::Kind::Ended;
  end.reason = record::StopReason::MaxLength;
  live::handle_capture_event(st, end, ended, notice);

  EXPECT_EQ(notices, std::vector<std::string>{R"({"kind":"levels","mic":null,"system":0.5})"});
  // Two such notices were sent, differing only in recently_active, and just one may ask the user.
  // The deadline can be compared exactly because the manual clock stands at kNowMs.
  EXPECT_EQ(prompts, std::vector<std::string>{"StillTakingNotes { hours: 2, deadline_ms: 1742040030000 }"});
  EXPECT_EQ(ended, record::StopReason::MaxLength);
}

// ---- the loop ----------------------------------------------------------------------------------

class LivePipeline : public LiveLines {
 protected:
  session::LiveOutcome run(std::vector<record::CaptureEvent> events, live::LiveDecoder decoder) {
    auto [tx, rx] = record::Channel<record::CaptureEvent>::make();
    // All events are queued and the sender is released before the loop starts. Releasing marks the
    // end of the stream, which is what lets the runs without an Ended event finish.
    for (auto& e : events) tx.send(std::move(e));
    tx.release();
    live::LivePipelineConfig config;
    config.meeting_id = kA;
    config.sink = sink_shared_;
    config.db = &meetings_db();
    config.clock = clock_;
    // The config takes a function that supplies the decoder, not the decoder itself.
    config.decoder = [decoder] { return decoder; };
    return live::run_live_pipeline(std::move(config), std::move(rx));
  }
  std::shared_ptr<RecordingLineSink> sink_shared_ = std::make_shared<RecordingLineSink>();
};

TEST_F(LivePipeline, QueuedStretchesAreStillDecodedAfterTheRecorderEnds_ADecodeOnAnotherThreadFinishes) {
  record::CaptureEvent end;
  end.kind = record::CaptureEvent::Kind::Ended;
  end.reason = record::StopReason::User;
  auto decoder = [](const live::DecodeRequest& req, std::function<void(live::LineOutcome)> done) {
    // The answer comes 20 ms later from another thread, after the decoder call has returned. That
    // is why req is copied and done is moved into the thread instead of being captured by
    // reference.
    std::thread([req, done = std::move(done)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done(std::optional<live::TranscribedLine>(
          live::TranscribedLine{"line at " + std::to_string(req.audio.start_ms) + " from " + std::to_string(req.source), std::nullopt, stt::kNoEngineChoice}));
    }).detach();
  };
  const auto out = run({speech_event(record::CaptureEvent::Kind::Speech, 0, 0, 1000), speech_event(record::CaptureEvent::Kind::Speech, 1, 20'000, 21'000),
                        speech_event(record::CaptureEvent::Kind::Speech, 0, 40'000, 41'000), end},
                       decoder);
  EXPECT_EQ(out.reason, record::StopReason::User);
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  // Row order is decode order. Neither source has finished a decode at first, so the microphone's
  // stretch at 0 wins the tie.
  EXPECT_NE(r[0].find("line at 0 from 0"), std::string::npos);
  EXPECT_NE(r[1].find("line at 20000 from 1"), std::string::npos);  // a source never decoded goes first
  EXPECT_NE(r[2].find("line at 40000 from 0"), std::string::npos);
}

TEST_F(LivePipeline, OnlyTheFirstFailureIsReported) {
  int n = 0;
  auto decoder = [&n](const live::DecodeRequest&, std::function<void(live::LineOutcome)> done) {
    done(std::unexpected("engine error " + std::to_string(++n)));
  };
  run({speech_event(record::CaptureEvent::Kind::Speech, 0, 0, 1000), speech_event(record::CaptureEvent::Kind::Speech, 0, 2000, 3000),
       speech_event(record::CaptureEvent::Kind::Speech, 0, 4000, 5000)},
      decoder);
  // All three stretches were tried, so a failure neither stops the queue nor ends the loop; only
  // the reporting is limited to the first.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(sink_shared_->take(), std::vector<std::string>{"failure engine error 1"});
}

TEST_F(LivePipeline, WithoutAnEngineNothingIsDecodedAndThePipelineStillEnds) {
  auto [tx, rx] = record::Channel<record::CaptureEvent>::make();
  tx.send(speech_event(record::CaptureEvent::Kind::Speech, 0, 0, 1000));
  tx.release();
  live::LivePipelineConfig config;
  config.meeting_id = kA;
  config.sink = sink_shared_;
  config.db = &meetings_db();
  config.clock = clock_;
  // An empty LiveDecoder means there is no engine. The queued stretch can't be decoded then, and
  // the loop has to return instead of waiting for it.
  config.decoder = [] { return live::LiveDecoder(); };
  live::run_live_pipeline(std::move(config), std::move(rx));
  EXPECT_TRUE(rows().empty());
}

TEST_F(LivePipeline, APreviewThenTheStoredLineClearsIt) {
  // Preview and final decodes get different texts, so a leftover preview could be told from the
  // finished line.
  auto decoder = [](const live::DecodeRequest& req, std::function<void(live::LineOutcome)> done) {
    done(std::optional<live::TranscribedLine>(live::TranscribedLine{req.preview ? "hello wor" : "hello world again", std::nullopt, stt::kNoEngineChoice}));
  };
  const auto out = run({speech_event(record::CaptureEvent::Kind::PartialSpeech, 0, 0, 800), speech_event(record::CaptureEvent::Kind::Speech, 0, 0, 1500)},
                       decoder);
  (void)out;
  const auto calls = sink_shared_->take();
  std::vector<std::string> previews;
  for (const auto& c : calls)
    if (c.rfind("preview", 0) == 0) previews.push_back(c);
  // The partial was replaced by the finished stretch before a decode started: only the cleared preview shows.
  ASSERT_FALSE(previews.empty());
  // The clearing preview carries the finished stretch's span, ending at 1500, not the partial's
  // 800. Only the last preview is compared, since that is the one left on the page.
  EXPECT_EQ(previews.back(), R"(preview {"meeting_id":"0195a1b2-0000-7000-8000-00000000000a","source":"mic","start_ms":0,"end_ms":1500,"text":"","stable":""})");
}

}  // namespace
}  // namespace vorbellix::meeting::testing
