/*
 * Checks how a live line gets its speaker: a stretch of speech is sent to the labels thread under
 * a temporary key, its line is stored, and the answer relabels that line or queues its split. Line
 * and answer may come in either order, or the line not at all; the stretch's start time ties them
 * together. PendingLabelBook plays these orders by hand, reading the request queue in the thread's
 * place. LiveLabelsPipeline runs the whole pipeline with a fake voice model and decoder, then
 * reads the lines back from the database.
 */
#include "meeting/live/live_labels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "meeting/fixture.hpp"
#include "meeting/lines/voice_fakes.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/stages.hpp"

namespace vorbellix::meeting::testing {
namespace {

using live::LabelResult;
using live::LabelledTurn;

// Keeps the stored, removed and failure calls as text in the order they came and ignores the rest.
// The lock allows calls from several threads.
class LabelBookSink final : public live::LiveLineSink {
 public:
  void line_stored(const store::Segment& l, const std::optional<std::string>&, live::LineChange change) override {
    add("stored " + std::to_string(static_cast<int>(change)) + " " + l.speaker + " " + l.text);
  }
  void line_removed(std::string_view, std::int64_t id) override { add("removed " + std::to_string(id)); }
  void preview(const live::LinePreview&) override {}
  void line_transcribed(const std::optional<std::string>&, std::string_view) override {}
  void report_transcription_failure(std::string_view m) override { add("failure " + std::string(m)); }
  settings::Dictionary dictionary_settings() override { return {}; }
  void line_written(bool, std::int64_t, std::int64_t, std::uint64_t) override {}
  void timing(live::TimingStage, std::uint64_t, std::chrono::nanoseconds) override {}
  std::vector<std::string> take() {
    std::lock_guard l(m_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string s) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

// The book finds the stretch by `start`, so it must equal the one given to stretch() for the
// answer to be taken.
live::LabelResult one_turn_result(std::int64_t start, std::string label) { return LabelResult{LabelResult::OneTurn{std::move(label)}, start}; }

live::LabelResult turns_result(std::int64_t start, std::vector<std::pair<std::string, std::int64_t>> turns) {
  LabelResult::Turns out;
  std::int64_t at = start;
  for (auto& [label, key] : turns) {
    // Turns lie end to end, 2 s each at 16 samples per ms: two turns from 20'000 cover 20'000 to
    // 22'000 and 22'000 to 24'000.
    out.turns.push_back(live::LabelledTurn{std::vector<float>(32'000, 0.1f), at, at + 2000, std::move(label), key});
    at += 2000;
  }
  return LabelResult{std::move(out), start};
}

// The book on a live state of its own, with the labels thread's queue read by the test.
class PendingLabelBook : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    add({kA, "recording", kNowMs});
    st_.meeting_id = kA;
    st_.sink = sink_;
    st_.db = &meetings_db();
    st_.clock = clock_;
    // The state gets the sending end and the fixture keeps the receiving end, so requests stay
    // queued until sent() reads them. No results channel is set up here: a test opens one itself
    // or calls handle_label_result directly.
    auto requests = record::Channel<live::LabelRequest>::make();
    st_.labels.requests = std::move(requests.first);
    requests_ = std::move(requests.second);
  }

  void stretch(std::int64_t start) { live::send_stretch_for_labels(st_, std::vector<float>(16, 0.1f), start, start + 3000); }
  std::int64_t store_line(std::int64_t start, const std::string& text) {
    const auto [stored, id] = live::persist_live_line(st_, {}, live::LiveLine{1, std::nullopt, std::nullopt, text, start, start + 3000});
    EXPECT_TRUE(stored);
    // Drops the sink's record of the storing itself, so a later take() shows only what labelling
    // did. The book learns of the line only through note_labelled_line, which the test must call.
    sink_->take();
    return id;
  }
  // What the labels thread was sent since the last look, one line per request.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // Empties the queue without waiting. A stretch prints as "stretch 0 key -1"; a rekey lists
    // each old key with its new one, as in "rekey -1>7", or "none" where the voice is to be
    // forgotten.
    while (auto r = requests_.try_recv()) {
      if (const auto* s = std::get_if<live::LabelStretch>(&*r)) {
        out.push_back("stretch " + std::to_string(s->start_ms) + " key " + std::to_string(s->voice_key));
        continue;
      }
      std::string line = "rekey";
      for (const auto& [key, to] : std::get<live::RekeyVoices>(*r).keys)
        line += " " + std::to_string(key) + ">" + (to ? std::to_string(*to) : "none");
      out.push_back(line);
    }
    return out;
  }
  std::string speaker_of(std::int64_t id) {
    auto s = db::query_one(conn(), "SELECT speaker FROM segments WHERE id = ?1", {id}, [](const db::Row& r) { return r.get<std::string>(0); });
    return s && *s ? **s : std::string("(none)");
  }

  std::shared_ptr<LabelBookSink> sink_ = std::make_shared<LabelBookSink>();
  live::LiveState st_;
  record::Channel<live::LabelRequest>::Receiver requests_;
};

TEST_F(PendingLabelBook, AnAnswerBeforeItsLineWaitsAndOnlyTheLatestIsApplied) {
  stretch(0);
  // The temporary key is negative, which keeps it apart from the row id that replaces it once the
  // line is stored.
  EXPECT_EQ(sent(), std::vector<std::string>{"stretch 0 key -1"});
  auto results = record::Channel<live::LabelResult>::make();
  st_.labels.results = std::move(results.second);
  st_.labels.results_open = true;
  results.first.send(one_turn_result(0, "Speaker 2"));
  results.first.send(one_turn_result(0, "Ana"));
  // Both answers carry start 0, so the second replaces the first in the waiting entry and "Speaker
  // 2" never reaches a line.
  live::drain_label_results(st_);
  EXPECT_TRUE(st_.labels.results_open);
  EXPECT_TRUE(sink_->take().empty()) << "nothing to relabel before the line exists";
  EXPECT_FALSE(live::labels_outstanding(st_)) << "the line is not stored yet";

  const std::int64_t id = store_line(0, "hello there");
  // "Them" is the label the line was stored with. The waiting answer differs from it, so this call
  // relabels the row, tells the sink, moves the voice from key -1 to the row id and closes the
  // entry.
  live::note_labelled_line(st_, 0, id, "Them");
  EXPECT_EQ(speaker_of(id), "Ana");
  EXPECT_EQ(sink_->take(), std::vector<std::string>{"stored 2 Ana hello there"});
  EXPECT_EQ(sent(), std::vector<std::string>{"rekey -1>" + std::to_string(id)});
  EXPECT_TRUE(st_.labels.pending.empty());

  // With the sender gone, draining finds the channel closed and clears results_open, so no more
  // answers are awaited.
  results.first.release();
  live::drain_label_results(st_);
  EXPECT_FALSE(st_.labels.results_open);
}

TEST_F(PendingLabelBook, AnAnswerAfterItsLineRelabelsItOrQueuesItsSplit) {
  stretch(10'000);
  const std::int64_t id = store_line(10'000, "one voice");
  live::note_labelled_line(st_, 10'000, id, "Them");
  // The rekey goes out as soon as the line is noted, without waiting for the answer.
  EXPECT_EQ(sent(), (std::vector<std::string>{"stretch 10000 key -1", "rekey -1>" + std::to_string(id)}));
  st_.labels.results_open = true;  // an open channel: the answer is awaited
  EXPECT_TRUE(live::labels_outstanding(st_));
  live::handle_label_result(st_, one_turn_result(10'000, "Them"));
  EXPECT_TRUE(sink_->take().empty()) << "the same label changes nothing";
  EXPECT_TRUE(st_.labels.pending.empty());

  stretch(20'000);
  const std::int64_t two = store_line(20'000, "two voices");
  live::note_labelled_line(st_, 20'000, two, "Them");
  // Several turns are not written at once: the answer becomes a split job on the row, because each
  // turn still has to be decoded into words of its own.
  live::handle_label_result(st_, turns_result(20'000, {{"Them", -50}, {"Speaker 2", -51}}));
  ASSERT_EQ(st_.jobs.size(), 1u);
  ASSERT_TRUE(st_.jobs.front().split);
  EXPECT_EQ(st_.jobs.front().split->row_id, two);
  EXPECT_EQ(st_.jobs.front().split->turns.size(), 2u);

  // An answer for a stretch the book does not hold is dropped.
  live::handle_label_result(st_, one_turn_result(99'000, "Ana"));
  EXPECT_EQ(speaker_of(id), "Them");
}

TEST_F(PendingLabelBook, AStretchWithoutALineHasItsVoicesForgotten) {
  struct Row {
    const char* what;
    bool answer_first;
    live::LabelResult answer;
    std::string forgotten;  // the key of the stretch is -1
  };
  // With the answer first, the discard itself sends the rekey. With the answer later, the discard
  // only marks the entry, and the answer sends the rekey when it arrives. For turns the lists
  // differ: the stretch's own key -1 is named only when the answer came first.
  const Row rows[] = {
      {"one turn answered later", false, one_turn_result(0, "Them"), "rekey -1>none"},
      {"turns answered later", false, turns_result(0, {{"Them", -60}, {"Speaker 2", -61}}), "rekey -60>none -61>none"},
      {"one turn answered first", true, one_turn_result(0, "Them"), "rekey -1>none"},
      {"turns answered first", true, turns_result(0, {{"Them", -60}, {"Speaker 2", -61}}), "rekey -1>none -60>none -61>none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one state, so the counter starts over to give every row's stretch the key -1.
    st_.labels.voice_key_counter = 0;
    stretch(0);
    (void)sent();
    if (row.answer_first) live::handle_label_result(st_, row.answer);
    live::discard_pending_label(st_, 0);
    if (!row.answer_first) {
      EXPECT_TRUE(sent().empty()) << "the answer is still to come";
      ASSERT_EQ(st_.labels.pending.size(), 1u);
      EXPECT_TRUE(st_.labels.pending.begin()->second.discarded);
      live::handle_label_result(st_, row.answer);
    }
    EXPECT_EQ(sent(), std::vector<std::string>{row.forgotten});
    EXPECT_TRUE(st_.labels.pending.empty());
    EXPECT_TRUE(st_.jobs.empty());
  }
}

TEST_F(PendingLabelBook, WithoutTheThreadNothingIsBooked) {
  requests_ = {};  // the thread's queue is gone: sends fail
  stretch(0);
  EXPECT_TRUE(st_.labels.pending.empty());
  // The other way to be without the thread: the state has no sender at all, where before the send
  // failed for want of a receiver.
  st_.labels.requests = {};
  stretch(5000);
  EXPECT_TRUE(st_.labels.pending.empty());
  const std::int64_t id = store_line(5000, "kept");
  // Neither call finds an entry for 5000, so both leave the line as it was stored.
  live::note_labelled_line(st_, 5000, id, "Them");
  live::discard_pending_label(st_, 5000);
  EXPECT_EQ(speaker_of(id), "Them");
}

// ---- the pipeline with the labels thread --------------------------------------------------------

std::vector<float> labels_two_pitches(std::initializer_list<std::pair<double, std::size_t>> parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.second;
  std::vector<float> x(n, 0.0f);
  std::size_t at = 0;
  for (const auto& [hz, length] : parts) {
    for (std::size_t i = 0; i < length; ++i) {
      const bool voiced = i % 6400 < 4800;
      x[at + i] = voiced ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(at + i) / 16000.0)) : 0.0f;
    }
    at += length;
  }
  return x;
}

record::CaptureEvent labels_other_side(std::vector<float> samples, std::int64_t start) {
  record::CaptureEvent e;
  e.kind = record::CaptureEvent::Kind::Speech;
  // Taken before the samples are moved away on the next line; 128'000 samples give 8000 ms.
  const auto length = static_cast<std::int64_t>(samples.size() / 16);
  e.speech = {1, std::move(samples), start, start + length};
  return e;
}

class LiveLabelsPipeline : public PendingLabelBook {};

// Two voices in one stretch become two lines, the second voice later relabels its own line, a
// stretch without words is forgotten, and the stop step gets one record per stored line.
TEST_F(LiveLabelsPipeline, ARealMeetingLabelsLiveAndHandsItsVoicesToTheStop) {
  auto call = std::make_shared<session::CallSpeakerLog>();
  {
    std::lock_guard<std::mutex> l(call->m);
    // 41'000 lies within the last stretch, 40'000 to 43'000, so that line alone gets the name.
    call->readings.push_back(lines::SpeakerReading{41'000, {"Ben"}});
  }
  auto log = std::make_shared<FakeVoiceSession::Log>();
  live::SpeakerTracker tracker;
  tracker.voice_model = fake_voice_handle(log, loudest_bin_histogram);
  tracker.call_window = call;

  auto events = record::Channel<record::CaptureEvent>::make();
  // The voice changes after 64'000 samples, at 4000 ms of an 8000 ms stretch. The later 2200 Hz
  // stretches are the second voice again.
  events.first.send(labels_other_side(labels_two_pitches({{180.0, 64'000}, {2200.0, 64'000}}), 0));
  events.first.send(labels_other_side(labels_two_pitches({{2200.0, 48'000}}), 20'000));
  events.first.send(labels_other_side(labels_two_pitches({{180.0, 16'000}}), 30'000));  // the engine hears no words
  events.first.send(labels_other_side(labels_two_pitches({{2200.0, 48'000}}), 40'000));
  record::CaptureEvent end;
  end.kind = record::CaptureEvent::Kind::Ended;
  // Everything is queued before the pipeline starts, with the end last, so run_live_pipeline works
  // through it on the test's own thread and returns by itself.
  events.first.send(std::move(end));
  events.first.release();

  live::LivePipelineConfig config;
  config.meeting_id = kA;
  config.sink = sink_;
  config.db = &meetings_db();
  config.clock = clock_;
  config.call_speakers = call;
  config.speaker_tracker = std::move(tracker);
  config.decoder = [] {
    return live::LiveDecoder([](const live::DecodeRequest& req, std::function<void(live::LineOutcome)> done) {
      // An empty optional means that no words were heard, which is not an error: no line is stored
      // and the stretch's voice is discarded.
      if (req.audio.start_ms == 30'000) return done(std::optional<live::TranscribedLine>());
      done(std::optional<live::TranscribedLine>(live::TranscribedLine{
          "words " + std::to_string(req.audio.start_ms) + "-" + std::to_string(req.audio.end_ms), std::nullopt, stt::kNoEngineChoice}));
    });
  };
  const auto out = live::run_live_pipeline(std::move(config), std::move(events.second));

  struct Line {
    std::int64_t id, start, end;
    std::string speaker, text;
  };
  std::vector<Line> lines;
  auto stmt = conn().prepare("SELECT id, start_ms, end_ms, speaker, text FROM segments ORDER BY start_ms");
  ASSERT_TRUE(stmt);
  while (true) {
    auto more = (*stmt).step();
    // A failed step ends the loop just as the last row does; the count checked below then shows
    // the missing lines.
    if (!more || !*more) break;
    const auto& r = (*stmt).row();
    lines.push_back({*r.get<std::int64_t>(0), *r.get<std::int64_t>(1), *r.get<std::int64_t>(2), *r.get<std::string>(3),
                     *r.get<std::string>(4)});
  }
  // Four stretches, one of them split in two and one without words: 4 + 1 - 1.
  ASSERT_EQ(lines.size(), 4u);
  // The split stretch: its first voice was the meeting's only one when it was labelled.
  EXPECT_EQ(lines[0].start, 0);
  EXPECT_EQ(lines[0].speaker, "Them");
  EXPECT_EQ(lines[1].start, lines[0].end);
  EXPECT_EQ(lines[1].end, 8000);
  EXPECT_EQ(lines[1].speaker, "Speaker 2");
  // The text carries the span that was decoded, which proves that the second turn was decoded on
  // its own and not given part of the first text.
  EXPECT_EQ(lines[1].text, "words " + std::to_string(lines[1].start) + "-8000");
  EXPECT_EQ(lines[2].speaker, "Speaker 2") << "stored as Them, relabelled by its voice";
  EXPECT_EQ(lines[3].speaker, "Ben") << "the call window's name";

  ASSERT_EQ(out.voices.size(), 4u);
  std::vector<std::int64_t> ids;
  for (const auto& v : out.voices) {
    ids.push_back(v.segment_id);
    EXPECT_TRUE(v.embedding);
  }
  std::vector<std::int64_t> want{lines[0].id, lines[1].id, lines[2].id, lines[3].id};
  // Both lists are sorted because the order of the voice records is not part of what is checked.
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  for (const auto& v : out.voices) {
    const auto& line = *std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.id == v.segment_id; });
    EXPECT_EQ(v.voice_ms, line.end - line.start);
    // Only a name from the call window is handed on as the speaker; "Them" and "Speaker 2" are
    // handed on as no name.
    EXPECT_EQ(v.speaker, line.speaker == "Ben" ? std::optional<std::string>("Ben") : std::nullopt);
  }
}

}  // namespace
}  // namespace vorbellix::meeting::testing
