/*
 * Drives assign_speaker, rekey_voices and labels_thread_main with scripted or synthetic voices and
 * checks which cluster, label and key a turn ends up with. The first tests pass turns straight to
 * assign_speaker on one SpeakerTracker, whose clusters and last embedding carry over from call to
 * call, so the order of the turns is part of what they check. The thread tests put stretches and
 * rekey requests on a channel, let the sender go, and look at the tracker handed back when the
 * thread's main function returns. Audio is cut at 16 samples to the millisecond throughout.
 */
#include "meeting/live/speaker_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "meeting/lines/voice_fakes.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/stages.hpp"

namespace vorbellix::meeting::live {
namespace {

using meeting::testing::FakeVoiceSession;

// One reading of the call window: who it showed speaking at `at_ms` (none: nobody).
void note_call_reading(session::CallSpeakerLog& log, std::int64_t at_ms, std::optional<std::string> name) {
  // The tracker holds the same log by shared pointer, so readings are added under the log's own
  // mutex.
  std::lock_guard<std::mutex> l(log.m);
  lines::SpeakerReading reading;
  reading.meeting_ms = at_ms;
  // A reading without a name is still logged, with an empty list, so the log tells "nobody was
  // shown" from "nothing was read".
  if (name) reading.names.push_back(std::move(*name));
  log.readings.push_back(std::move(reading));
}

// A voice of one pitch in 300 ms syllables with 100 ms of silence between them.
void tracker_syllables(std::vector<float>& x, std::size_t from, std::size_t to, double hz) {
  for (std::size_t i = from; i < to; ++i) {
    // The pattern counts from `from`, so a part begins with a full syllable wherever it starts;
    // the phase of the sine counts from sample 0 instead. 6400 samples are 400 ms, the first 4800
    // of them 300 ms of tone.
    const bool voiced = (i - from) % 6400 < 4800;
    x[i] = voiced ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)) : 0.0f;
  }
}

// Lays the parts end to end, each a pitch in Hz and a length in samples: {180, 64000} and {2200,
// 64000} give 8 s with the change of voice at sample 64000.
std::vector<float> tracker_voices(std::initializer_list<std::pair<double, std::size_t>> parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.second;
  std::vector<float> x(n, 0.0f);
  std::size_t at = 0;
  for (const auto& [hz, length] : parts) {
    tracker_syllables(x, at, at + length, hz);
    at += length;
  }
  return x;
}

// The script holds the embeddings the fake model answers with. Pass a log of your own to count the
// model's runs afterwards.
SpeakerTracker tracker_with(std::vector<std::vector<float>> script, std::shared_ptr<FakeVoiceSession::Log> log = nullptr) {
  if (!log) log = std::make_shared<FakeVoiceSession::Log>();
  SpeakerTracker t;
  t.voice_model = meeting::testing::fake_voice_handle(log, meeting::testing::scripted_embeddings(std::move(script)));
  return t;
}

std::vector<float> tracker_unit_vector(std::size_t dims, std::size_t at) {
  std::vector<float> v(dims, 0.0f);
  v[at] = 1.0f;
  return v;
}

// Integer vectors whose cosine with {1, 0, 0, 0, 0} is exactly 31/50, 9/20 and 11/25.
const std::vector<float> kTrackerVoiceOne{1, 0, 0, 0, 0};
// Length 50, as 961 + 1521 + 9 + 9 = 2500, so the cosine is 31/50.
const std::vector<float> kAt062{31, 39, 3, 3, 0};
// Length 20, as 81 + 289 + 25 + 4 + 1 = 400, so the cosine is 9/20.
const std::vector<float> kAt045{9, 17, 5, 2, 1};
// Length 25, as 121 + 484 + 16 + 4 = 625, so the cosine is 11/25, a hundredth short of a match.
const std::vector<float> kAt044{11, 22, 4, 2, 0};
// At a right angle to the first voice (cosine 0), so it cannot match that cluster.
const std::vector<float> kTrackerVoiceTwo{0, 0, 0, 0, 1};

// A turn's length decides what it may do, as the steps show: at 2000 ms it can open a cluster or
// move one, at 1000 to 1999 ms it can match but leaves the clusters alone, and below 1000 ms it
// can do no more than inherit the speaker of a turn that ended at most 300 ms earlier.
TEST(AssignSpeaker, ClustersOpenJoinMatchAndPassTheirSpeakerOn) {
  auto log = std::make_shared<FakeVoiceSession::Log>();
  // Only turns of 1000 ms or more are embedded, in this order.
  auto tracker = tracker_with({kTrackerVoiceOne, kAt045, kAt044, kTrackerVoiceTwo, kAt062}, log);
  const std::vector<float> audio(40'000, 0.1f);  // the fake session answers from its script alone
  struct Step {
    const char* what;
    std::int64_t start, end;
    std::optional<std::size_t> speaker;
    const char* label;
    std::size_t clusters;
  };
  // The steps share one tracker and cannot be reordered. A lone cluster is labelled "Them"; once
  // the fifth step opens a second one, the first cluster's turns read "Speaker 1", as the last
  // step shows.
  const Step steps[] = {
      {"2000 ms opens the first cluster, still one voice", 0, 2000, 0, "Them", 1},
      {"exactly 0.45 at 1500 ms matches without moving it", 10'000, 11'500, 0, "Them", 1},
      {"0.44 at 1999 ms has no speaker and starts too late to inherit", 20'000, 21'999, std::nullopt, "Them", 1},
      {"800 ms after a turn without a speaker has none", 22'100, 22'900, std::nullopt, "Them", 1},
      {"a new voice of 2000 ms opens the second cluster", 30'000, 32'000, 1, "Speaker 2", 2},
      {"900 ms starting 300 ms later inherits it", 32'300, 33'200, 1, "Speaker 2", 2},
      {"899 ms starting 301 ms later does not", 33'501, 34'400, std::nullopt, "Them", 2},
      {"exactly 0.62 joins the first cluster", 40'000, 42'000, 0, "Speaker 1", 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The longest step, 2000 ms, takes 32,000 of the 40,000 samples; a step above 2500 ms would
    // run past the end of the audio.
    const auto a = assign_speaker(tracker, std::span(audio).first(static_cast<std::size_t>((s.end - s.start) * 16)), s.start, s.end);
    EXPECT_EQ(a.speaker, s.speaker);
    EXPECT_EQ(a.label, s.label);
    EXPECT_FALSE(a.window_name);
    EXPECT_EQ(tracker.clusters.size(), s.clusters);
    ASSERT_TRUE(tracker.last_embedding);
    // A turn too short to embed still replaces last_embedding: the vector is missing but the
    // length in ms is there.
    EXPECT_EQ(tracker.last_embedding->first.has_value(), s.end - s.start >= 1000);
    EXPECT_EQ(tracker.last_embedding->second, static_cast<std::uint64_t>(s.end - s.start));
  }
  // The embedded turns are the steps of 2000, 1500, 1999, 2000 and 2000 ms; the three under 1000
  // ms never reach the model.
  EXPECT_EQ(log->runs.size(), 5u);
  EXPECT_EQ(tracker.clusters[0].count, 2u);
  // The plain mean of the two 2000 ms turns, not scaled to length 1: (1 + 31) / 2 = 16, 39 / 2 =
  // 19.5, 3 / 2 = 1.5. The 1500 ms match at 0.45 left no trace in it, hence the count of 2.
  EXPECT_EQ(tracker.clusters[0].centroid, (std::vector<float>{16, 19.5f, 1.5f, 1.5f, 0}));
  EXPECT_EQ(tracker.clusters[1].count, 1u);
  EXPECT_EQ(tracker.clusters[1].centroid, kTrackerVoiceTwo);
}

TEST(AssignSpeaker, NoNinthClusterAndNoEmbeddingWithoutAModel) {
  std::vector<std::vector<float>> voices;
  // Nine voices at right angles to one another, so none can match an earlier cluster and each asks
  // for a new one.
  for (std::size_t i = 0; i < 9; ++i) voices.push_back(tracker_unit_vector(9, i));
  auto tracker = tracker_with(voices);
  const std::vector<float> audio(5 * 16000, 0.1f);
  std::vector<std::string> labels;
  // Turns of 5000 ms with 5000 ms between them are long enough to open a cluster and too far apart
  // to inherit a speaker.
  for (std::int64_t i = 0; i < 9; ++i) labels.push_back(assign_speaker(tracker, audio, i * 10'000, i * 10'000 + 5000).label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Them", "Speaker 2", "Speaker 3", "Speaker 4", "Speaker 5", "Speaker 6", "Speaker 7",
                                              "Speaker 8", "Them"}));
  EXPECT_EQ(tracker.clusters.size(), 8u);

  // Without a voice model the turn still gets the label "Them" and an entry in last_embedding,
  // just no vector and no cluster.
  SpeakerTracker bare;
  const auto a = assign_speaker(bare, audio, 0, 5000);
  EXPECT_FALSE(a.speaker);
  EXPECT_EQ(a.label, "Them");
  EXPECT_TRUE(bare.clusters.empty());
  ASSERT_TRUE(bare.last_embedding);
  EXPECT_FALSE(bare.last_embedding->first);
}

TEST(AssignSpeaker, TheCallWindowNamesTurnsAndTeachesTheirClusterItsName) {
  struct Row {
    const char* what;
    std::vector<const char*> names;  // one turn of the same voice per name, each shown by the call window
    const char* unnamed_label;       // the label of the next turn the window names nobody for
  };
  const Row rows[] = {
      {"3 of 5 is enough", {"Ana", "Ana", "Ben", "Ana", "Ben"}, "Ana"},
      {"a name seen twice is not", {"Ana", "Ana"}, "Them"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // One vector is scripted for the whole row; the expectations count on every turn landing in
    // cluster 0.
    auto tracker = tracker_with({kTrackerVoiceOne});
    tracker.call_window = std::make_shared<session::CallSpeakerLog>();
    const std::vector<float> audio(3 * 16000, 0.1f);
    std::int64_t at = 0;
    for (const char* name : row.names) {
      // The reading lies 1000 ms into a 3000 ms turn, and the next turn starts 7000 ms after this
      // one ends, so a reading belongs to one turn alone.
      note_call_reading(*tracker.call_window, at + 1000, std::string(name));
      const auto a = assign_speaker(tracker, audio, at, at + 3000);
      // The window's name labels its own turn whatever the rest of the cluster was called: Ben's
      // two turns read "Ben" although Ana has more.
      EXPECT_EQ(a.label, name);
      EXPECT_EQ(a.window_name, std::optional<std::string>(name));
      EXPECT_EQ(a.speaker, std::optional<std::size_t>(0));
      at += 10'000;
    }
    // With nobody shown, the label falls back to what the cluster has learnt: "Ana" after three of
    // five, but after two sightings still "Them", as for a lone cluster without a name.
    note_call_reading(*tracker.call_window, at + 1000, std::nullopt);
    const auto unnamed = assign_speaker(tracker, audio, at, at + 3000);
    EXPECT_FALSE(unnamed.window_name);
    EXPECT_EQ(unnamed.label, row.unnamed_label);
  }
}

// What the labels thread reports of its timing.
class TrackerTimingSink final : public LiveLineSink {
 public:
  void line_stored(const store::Segment&, const std::optional<std::string>&, LineChange) override {}
  void line_removed(std::string_view, std::int64_t) override {}
  void preview(const LinePreview&) override {}
  void line_transcribed(const std::optional<std::string>&, std::string_view) override {}
  void report_transcription_failure(std::string_view) override {}
  settings::Dictionary dictionary_settings() override { return {}; }
  void line_written(bool, std::int64_t, std::int64_t, std::uint64_t) override {}
  void timing(TimingStage stage, std::uint64_t audio_ms, std::chrono::nanoseconds) override {
    // The labels thread calls this, so the list is filled under the lock; the test reads it after
    // the join and needs none.
    std::lock_guard l(m);
    stages.push_back(std::string(timing_stage_name(stage)) + " " + std::to_string(audio_ms));
  }
  std::mutex m;
  std::vector<std::string> stages;
};

// Gives "20000: Speaker 2" for a stretch kept whole and "0: Them@key Speaker 2@key" for a split
// one, so the form of the text also shows whether the stretch was split.
std::string tracker_result_text(const LabelResult& r) {
  std::string out = std::to_string(r.stretch_start_ms) + ":";
  if (const auto* one = std::get_if<LabelResult::OneTurn>(&r.answer)) return out + " " + one->label;
  for (const auto& t : std::get<LabelResult::Turns>(r.answer).turns) out += " " + t.label + "@" + std::to_string(t.voice_key);
  return out;
}

// Two pitches stand for two voices; the fake session's embedding is the features' loudest-bin histogram.
TEST(LabelsThread, SplitsTwoVoicesKeepsThemApartAndHandsTheTrackerBack) {
  auto log = std::make_shared<FakeVoiceSession::Log>();
  SpeakerTracker tracker;
  tracker.voice_model = meeting::testing::fake_voice_handle(log, meeting::testing::loudest_bin_histogram);
  auto requests = record::Channel<LabelRequest>::make();
  auto results = record::Channel<LabelResult>::make();
  auto sink = std::make_shared<TrackerTimingSink>();
  int notified = 0;
  // A plain int is enough here, since it is read after the join. The three stretches raise it once
  // each and the rekeying does not.
  LabelResultSender sender{std::move(results.first), [&notified] { ++notified; }};

  // 64,000 samples are 4000 ms, so this stretch of 8000 ms changes voice halfway.
  const auto both = tracker_voices({{180.0, 64'000}, {2200.0, 64'000}});
  const auto second_alone = tracker_voices({{2200.0, 48'000}});
  // The last number is the stretch's key. A stretch kept whole is recorded under it; the turns of
  // a split one get provisional keys counting down instead: p and p - 1 for the first stretch, p -
  // 2 and p - 3 for the third.
  requests.first.send(LabelStretch{both, 0, 8000, -1});
  requests.first.send(LabelStretch{second_alone, 20'000, 23'000, -2});
  requests.first.send(LabelStretch{both, 30'000, 38'000, -3});
  const std::int64_t p = kFirstProvisionalKey;
  // Queued behind the stretches, so the records it names exist by the time it is handled: p
  // becomes 101, p - 1 is removed and -2 becomes 102.
  requests.first.send(RekeyVoices{{{p, 101}, {p - 1, std::nullopt}, {-2, 102}, {-1, 999}}});
  // The sender is let go before the join below; the requests already queued are still answered.
  requests.first.release();

  std::thread thread;
  SpeakerTracker back;
  thread = std::thread([&] { back = labels_thread_main(std::move(tracker), std::move(requests.second), std::move(sender), sink); });
  thread.join();

  std::vector<std::string> got;
  while (auto r = results.second.try_recv()) got.push_back(tracker_result_text(*r));
  EXPECT_TRUE(results.second.ended()) << "the thread let go of its result sender";
  const std::string k = std::to_string(p);
  // The same first voice reads "Them" at 0 ms, while its cluster is the only one, and "Speaker 1"
  // at 30000 ms, when there are two.
  EXPECT_EQ(got, (std::vector<std::string>{"0: Them@" + k + " Speaker 2@" + std::to_string(p - 1), "20000: Speaker 2",
                                           "30000: Speaker 1@" + std::to_string(p - 2) + " Speaker 2@" + std::to_string(p - 3)}));
  EXPECT_EQ(notified, 3);
  // Splitting is tried on all three stretches; the one that stays whole is then labelled as a
  // single turn, which adds the "Label 3000" entry.
  EXPECT_EQ(sink->stages, (std::vector<std::string>{"Split 8000", "Split 3000", "Label 3000", "Split 8000"}));

  ASSERT_EQ(back.clusters.size(), 2u);
  std::vector<std::int64_t> keys;
  for (const auto& r : back.turns) keys.push_back(r.voice_key);
  // The stretch key -1 names no record (its stretch was split), so its pair changes nothing.
  EXPECT_EQ(keys, (std::vector<std::int64_t>{101, 102, p - 2, p - 3}));
  ASSERT_TRUE(back.turns[1].embedding);
  EXPECT_EQ(back.turns[1].duration_ms, 3000u);
  // The cut may miss the true change at 4000 ms by 400 ms either way, the length of one syllable
  // with its pause.
  EXPECT_GE(back.turns[0].duration_ms, 3600u);
  EXPECT_LE(back.turns[0].duration_ms, 4400u);
}

TEST(LabelsThread, KeepsLabellingAfterItsResultsAreNoLongerRead) {
  auto requests = record::Channel<LabelRequest>::make();
  std::optional<LabelResultSender> sender;
  {
    auto results = record::Channel<LabelResult>::make();
    // The empty callback here and the null sink further down belong to the case: the thread has to
    // do without a reader, a notification and a timing report.
    sender.emplace(LabelResultSender{std::move(results.first), {}});
  }  // the reader is gone
  const std::vector<float> audio(16'000, 0.1f);
  for (std::int64_t i = 1; i <= 3; ++i) requests.first.send(LabelStretch{audio, i * 10'000, i * 10'000 + 1000, -i});
  requests.first.send(RekeyVoices{{{-2, std::nullopt}}});
  requests.first.release();
  // Runs on the test's own thread, which works because the requests are already queued and their
  // sender is gone.
  const auto back = labels_thread_main(SpeakerTracker{}, std::move(requests.second), std::move(*sender), nullptr);
  // The stretches were recorded under -1, -2 and -3 although no result could be delivered, and the
  // rekeying then removed -2.
  ASSERT_EQ(back.turns.size(), 2u);
  EXPECT_EQ(back.turns[0].voice_key, -1);
  EXPECT_EQ(back.turns[1].voice_key, -3);
  // The tracker has no voice model, so the turn is kept with its length and without a vector.
  EXPECT_FALSE(back.turns[0].embedding);
  EXPECT_EQ(back.turns[0].duration_ms, 1000u);
}

TEST(RekeyVoices, ANewKeyGoesToTheFirstRecordAndNoKeyRemovesThemAll) {
  SpeakerTracker t;
  for (const std::int64_t key : {-5, -5, -6, -6, -7}) t.turns.push_back({std::nullopt, std::nullopt, key, 0});
  // Of the two records under -5 the first takes 11 and the second keeps its key. Both records
  // under -6 go, as the pair has no new key. The pair for -8 finds no record, and -7 stays because
  // no pair names it.
  rekey_voices(t, RekeyVoices{{{-5, 11}, {-6, std::nullopt}, {-8, 12}}});
  std::vector<std::int64_t> keys;
  for (const auto& r : t.turns) keys.push_back(r.voice_key);
  EXPECT_EQ(keys, (std::vector<std::int64_t>{11, -5, -7}));
}

}  // namespace
}  // namespace vorbellix::meeting::live
