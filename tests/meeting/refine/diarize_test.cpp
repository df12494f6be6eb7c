/*
 * Checks how a recording is split into speaker turns, first stage by stage on values worked out by
 * hand, then as a whole. Audio is cut into overlapping windows, the segmentation model's scores
 * become one speaker mask per frame, and masks are linked into tracks across windows and voted
 * into segments. Each segment then gets a voice embedding, the embeddings are clustered, and the
 * labelled segments become numbered turns. Both models run as jobs on a worker kept in
 * DiarizeModels, which is replaced once it has been fed a set number of samples. Fake sessions log
 * each run for the tests, and the last tests use generated ONNX files instead.
 */
#include "meeting/refine/diarize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"
#include "meeting/refine/refine_fakes.hpp"
#include "models/registry.hpp"

namespace vorbellix::meeting::refine {
namespace {

namespace fs = std::filesystem;
using testing::FakeSegmentationSession;
using testing::FakeVoiceSession;
using testing::frames_of;

// Gives each segment the same unit vector, so they all sound like one voice. It serves tests that
// do not look at the embeddings.
std::vector<float> no_embedding(const stt::local::FloatTensor&) { return {1.0f, 0.0f}; }

// The logs are shared with the sessions inside models, so a test can read the runs and spoil the
// answers after the sessions have been handed over. models has to stay declared after seg and
// voice, because members are initialised in that order and it is built from both.
struct Fakes {
  std::shared_ptr<FakeSegmentationSession::Log> seg = std::make_shared<FakeSegmentationSession::Log>();
  std::shared_ptr<FakeVoiceSession::Log> voice = std::make_shared<FakeVoiceSession::Log>();
  DiarizeModels models;
  explicit Fakes(FakeVoiceSession::Answer answer = no_embedding) : models(testing::fake_models(seg, voice, std::move(answer))) {}
};

// ---- windows, decoding, permutations ------------------------------------------------------------

TEST(WindowOffsets, PlacesWindowsEveryStepWithAPaddedLastOne) {
  struct Row {
    const char* name;
    std::uint64_t length;
    std::vector<std::uint64_t> want;
  };
  // Windows of 1000 samples start every 100. With 1200 samples the window at 200 ends exactly at
  // the end. With 1201 one sample is left over, so a window at 300 is added that reaches to 1300
  // and is mostly padding.
  const Row rows[] = {
      {"no audio", 0, {}},
      {"shorter than a window", 900, {0}},
      {"exactly a window", 1000, {0}},
      {"an exact multiple of the step past it", 1200, {0, 100, 200}},
      {"one sample more: a padded window", 1201, {0, 100, 200, 300}},
  };
  for (const auto& r : rows) EXPECT_EQ(window_offsets(r.length, 1000, 100), r.want) << r.name;
}

TEST(DecodeFrames, TakesTheLargestScoreInTotalOrderWithTheLastIndexWinningTies) {
  // The table turns a class index into a speaker mask with bit s for speaker s: nobody, then
  // single speakers, then pairs. Index and mask differ from index 3 on, where class 3 is mask 4
  // (speaker 2) and class 4 is mask 3 (speakers 0 and 1).
  const std::vector<std::uint8_t> table = lines::powerset_classes(3, 2);  // 0, 1, 2, 4, 3, 5, 6
  ASSERT_EQ(table, (std::vector<std::uint8_t>{0, 1, 2, 4, 3, 5, 6}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  lines::SegmentationOutput out;
  // Two windows, three frames, eight classes. The table has only seven entries, so the eighth
  // class can win a frame and has to count as silence.
  out.dims = {2, 3, 8};
  out.values = {
      // window 0
      0, 5, 1, 1, 1, 1, 1, 1,  // class 1
      0, 2, 2, 0, 0, 0, 0, 0,  // a tie: class 2
      0, 0, 0, 0, 0, 0, 0, 9,  // class 7 is beyond the table: nobody
      // window 1
      -0.0f, 0.0f, -1, -1, -1, -1, -1, -1,  // +0 above -0: class 1
      0, 0, 0, 0, nan, 1, 1, 1,             // NaN above everything: class 4 (speakers 0 and 1)
      0, 0, 0, 3, 0, 0, 0, 0,               // class 3 (speaker 2)
  };
  auto masks = decode_frames(out, 2, table);
  ASSERT_TRUE(masks) << masks.error().text;
  EXPECT_EQ((*masks)[0], (std::vector<std::uint8_t>{1, 2, 0}));
  EXPECT_EQ((*masks)[1], (std::vector<std::uint8_t>{1, 3, 4}));
}

TEST(DecodeFrames, RefusesAnswersItCannotRead) {
  const auto table = lines::powerset_classes(3, 2);
  struct Row {
    const char* name;
    std::vector<std::int64_t> dims;
    std::size_t values;
  };
  // The value counts are chosen so that the dimensions themselves have to be checked. Four frames
  // of no classes match 0 values, and -4 times 7 would match 28 if the sign were dropped. 2 x 4 x
  // 7 needs 56 values and gets 55, and the last product does not fit into 64 bits.
  const Row rows[] = {
      {"two dimensions", {1, 4}, 4},
      {"no classes", {1, 4, 0}, 0},
      {"negative frames", {1, -4, 7}, 28},
      {"too few values", {2, 4, 7}, 55},
      {"dimensions that overflow", {1, std::numeric_limits<std::int64_t>::max(), 7}, 7},
  };
  for (const auto& r : rows) {
    lines::SegmentationOutput out{r.dims, std::vector<float>(r.values, 0.0f)};
    EXPECT_FALSE(decode_frames(out, 2, table)) << r.name;
  }
}

// The matrix is stored row by row. In the first case pairing 0 with 1, 1 with 0 and 2 with 2
// matches 9 + 8 + 7 = 24 frames, while the identity matches only 7. In the last case both orders
// give 6, so the first one visited stays.
TEST(BestSpeakerPermutation, MaximisesTheMatchedCountsAndKeepsTheFirstOfEqualOnes) {
  // rows: previous speakers, columns: current speakers
  EXPECT_EQ(best_speaker_permutation(std::vector<std::uint32_t>{0, 9, 0, 8, 0, 0, 0, 0, 7}, 3),
            (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_EQ(best_speaker_permutation(std::vector<std::uint32_t>(9, 0), 3), (std::vector<std::size_t>{0, 1, 2}))
      << "an all-zero matrix keeps the identity";
  EXPECT_EQ(best_speaker_permutation(std::vector<std::uint32_t>{3, 3, 3, 3}, 2), (std::vector<std::size_t>{0, 1}))
      << "a tie keeps the permutation visited first";
}

// ---- tracks and votes ---------------------------------------------------------------------------

TEST(LinkTracks, FollowsAVoiceOnlyOverFiveCommonFrames) {
  const auto g = testing::fake_geometry();  // window w starts at frame w
  // Window 1 shares frames 1..9 of window 0. Speaker 0 of window 1 matches speaker 1 of window 0 over 5
  // frames; speaker 2 of window 1 matches speaker 0 of window 0 over 4 frames only.
  std::vector<std::vector<std::uint8_t>> masks(2, std::vector<std::uint8_t>(10, 0));
  // The values are speaker bits: 1 is speaker 0, 2 is speaker 1, 4 is speaker 2. Column f of
  // window 1 is frame f + 1 of the audio, so its columns 4 to 8 lie on the same frames as columns
  // 5 to 9 of window 0.
  for (int f = 1; f <= 4; ++f) masks[0][f] = 1;   // window 0, speaker 0: frames 1-4
  for (int f = 5; f <= 9; ++f) masks[0][f] = 2;   // window 0, speaker 1: frames 5-9
  for (int f = 0; f <= 3; ++f) masks[1][f] = 4;   // window 1, speaker 2: frames 1-4
  for (int f = 4; f <= 8; ++f) masks[1][f] = 1;   // window 1, speaker 0: frames 5-9
  const auto tracks = link_tracks(masks, g);
  using T = std::vector<std::optional<std::uint64_t>>;
  // Track numbers are given out in order of need. Window 0 uses 0 and 1, the voice with five
  // common frames keeps track 1, and the one with only four gets the next free number, 2. A silent
  // speaker uses up no number.
  EXPECT_EQ(tracks[0], (T{0, 1, std::nullopt}));
  EXPECT_EQ(tracks[1], (T{1, std::nullopt, 2})) << "speaker 2 starts a new track; the silent speaker 1 has none";
}

TEST(VoteSegments, TalksTheTopVotedTracksAndCutsRunsIntoSegments) {
  auto g = testing::fake_geometry();
  // One window of 30 frames: track 0 in frames 10-12 and 14, track 1 with it in frame 11.
  std::vector<std::vector<std::uint8_t>> masks(1, std::vector<std::uint8_t>(30, 0));
  masks[0][10] = masks[0][12] = masks[0][14] = 1;
  // Mask 3 holds both speaker bits. Two voices talk in this frame, so the two tracks with the most
  // votes are both taken.
  masks[0][11] = 3;
  const std::vector<std::vector<std::optional<std::uint64_t>>> tracks{{0, 1, std::nullopt}};
  const auto segments = vote_segments(masks, tracks, g, 30 * 160);
  // Frame f stands for the moment 10 * f + 5 ms, and a run ends at the moment of the first frame
  // after it. Frames 10 to 12 therefore give 105 to 135 ms. Frame 13 is silent and cuts the run,
  // so frame 14 becomes a segment of its own.
  EXPECT_EQ(segments, (std::vector<SpeechSegment>{{0, 105, 135}, {1, 115, 125}, {0, 145, 155}}));
}

TEST(VoteSegments, EqualVotesGoToTheLowerTrackAndFramesPastTheAudioAreIgnored) {
  auto g = testing::fake_geometry();
  // Two windows over frames 0-9 and 1-10, each with its own track for one voice in frames 1-5: at every
  // such frame both tracks have one vote and one speaker talks, so track 0 wins. The audio ends at frame
  // 8, so frames from 9 on are never counted.
  std::vector<std::vector<std::uint8_t>> masks(2, std::vector<std::uint8_t>(10, 0));
  for (int f = 1; f <= 9; ++f) masks[0][f] = 1;
  for (int f = 0; f <= 9; ++f) masks[1][f] = 2;
  const std::vector<std::vector<std::optional<std::uint64_t>>> tracks{{0, std::nullopt, std::nullopt},
                                                                      {std::nullopt, 1, std::nullopt}};
  const auto segments = vote_segments(masks, tracks, g, 8 * 160);
  // Frame 8 is the last one counted, so the segment closes at frame 9's moment, 9 * 10 + 5 = 95
  // ms, although both masks go on. Track 1 has as many votes but gets no segment at all.
  EXPECT_EQ(segments, (std::vector<SpeechSegment>{{0, 15, 95}}));
}

TEST(VoteSegments, SilenceEverywhereGivesNoSegment) {
  const std::vector<std::vector<std::uint8_t>> masks(3, std::vector<std::uint8_t>(10, 0));
  const std::vector<std::vector<std::optional<std::uint64_t>>> tracks(3, {std::nullopt, std::nullopt, std::nullopt});
  EXPECT_TRUE(vote_segments(masks, tracks, testing::fake_geometry(), 16000).empty());
}

// ---- the segmentation stage through the worker ------------------------------------------------

TEST(SegmentSpeech, TwoVoicesOneAfterTheOtherBecomeTwoTracks) {
  Fakes fakes;
  // 1 s: speaker 0 in frames 0-29, speaker 1 in frames 30-59, silence after. The windows that first hear
  // speaker 1 share fewer than 5 frames of it with their predecessors, so tracks 1 to 4 are short-lived
  // and track 5 (from window 25) carries the voice; it wins every vote.
  const auto audio = testing::class_audio(frames_of({{1, 30}, {2, 30}, {0, 40}}));
  auto segments = segment_speech(fakes.models, audio, {});
  ASSERT_TRUE(segments) << segments.error().text;
  // Track numbers keep their gaps here, so the second voice is 5 and not 1. The numbering without
  // gaps is made later, with the turns.
  EXPECT_EQ(*segments, (std::vector<SpeechSegment>{{0, 5, 305}, {5, 305, 605}}));
  // Windows of 1600 samples every 160 over 16,000 samples: (16,000 - 1,600) / 160 + 1 = 91. That
  // makes five batches of 16 and a last one of 11.
  ASSERT_EQ(fakes.seg->runs.size(), 6u) << "91 windows in batches of 16";
  EXPECT_EQ(fakes.seg->runs[0].shape, (std::vector<std::int64_t>{16, 1, 1600}));
  EXPECT_EQ(fakes.seg->runs[5].shape, (std::vector<std::int64_t>{11, 1, 1600}));
  for (const auto& run : fakes.seg->runs) EXPECT_EQ(run.thread_name, "onnx");
  // The budget counts what the model is fed, overlaps included: 145,600 samples for 16,000 samples
  // of audio.
  EXPECT_EQ(fakes.models.worker_fed_samples, 91u * 1600u);
}

TEST(SegmentSpeech, AudioShorterThanAWindowIsOnePaddedWindow) {
  Fakes fakes;
  const auto audio = testing::class_audio(frames_of({{1, 6}}));  // 60 ms
  auto segments = segment_speech(fakes.models, audio, {});
  ASSERT_TRUE(segments) << segments.error().text;
  // Frames 0 to 5 hold the voice, so the segment runs from 5 to 65 ms. The padding that fills up
  // the window counts as silence.
  EXPECT_EQ(*segments, (std::vector<SpeechSegment>{{0, 5, 65}}));
  ASSERT_EQ(fakes.seg->runs.size(), 1u);
  EXPECT_EQ(fakes.seg->runs[0].shape, (std::vector<std::int64_t>{1, 1, 1600}));
}

TEST(SegmentSpeech, FailsOnDegenerateModelsAndUnreadableAnswers) {
  struct Row {
    const char* name;
    std::function<void(Fakes&)> spoil;
  };
  // A step of 0 is what a tenth of 9 samples gives in integers, and such a window could never move
  // on. The dimensions 16 x 70 describe as many values as 16 windows of 10 frames and 7 classes,
  // so it is the missing third dimension that has to be refused.
  const Row rows[] = {
      {"a window under 10 samples", [](Fakes& f) { f.models.geometry.window_size = 9, f.models.geometry.step = 0; }},
      {"no frame shift", [](Fakes& f) { f.models.geometry.receptive_field_shift = 0; }},
      {"an answer of two dimensions", [](Fakes& f) { f.seg->dims = std::vector<std::int64_t>{16, 70}; }},
      {"too few values", [](Fakes& f) { f.seg->values = 10; }},
  };
  const auto audio = testing::class_audio(frames_of({{1, 40}}));
  for (const auto& r : rows) {
    Fakes fakes;
    r.spoil(fakes);
    auto segments = segment_speech(fakes.models, audio, {});
    ASSERT_FALSE(segments) << r.name;
    EXPECT_FALSE(segments.error().text.empty()) << r.name;
  }
}

TEST(SegmentSpeech, AStopBeforeABatchCancels) {
  Fakes fakes;
  int asked = 0;
  const auto audio = testing::class_audio(frames_of({{1, 100}}));
  // The first question is answered with no and lets one batch through, the second with yes. The
  // batch that is already done is not returned as a partial result.
  auto segments = segment_speech(fakes.models, audio, [&] { return ++asked == 2; });
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error().text, "cancelled");
  EXPECT_EQ(fakes.seg->runs.size(), 1u) << "the stop is asked between batches";
}

TEST(ModelJobs, TheWorkerIsReplacedOnceItsBudgetIsSpentWithoutChangingTheResult) {
  const auto audio = testing::class_audio(frames_of({{1, 30}, {2, 30}, {0, 40}}));
  Fakes once;
  auto whole = segment_speech(once.models, audio, {});
  Fakes fakes;
  // 51,200 samples, exactly two full batches. Reaching the limit is enough, so batches 1 and 2
  // share a worker, 3 and 4 the next, and 5 and 6 a third.
  fakes.models.worker_limit_samples = 16 * 1600 * 2;
  auto recycled = segment_speech(fakes.models, audio, {});
  // Replacing the worker must not show in the result: the segments have to equal those of a run
  // that was never recycled.
  ASSERT_TRUE(whole && recycled);
  EXPECT_EQ(*whole, *recycled);
  const auto& runs = fakes.seg->runs;
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0].thread_serial, runs[1].thread_serial);
  EXPECT_NE(runs[1].thread_serial, runs[2].thread_serial) << "the third batch starts a new worker";
  EXPECT_EQ(runs[2].thread_serial, runs[3].thread_serial);
  EXPECT_NE(runs[3].thread_serial, runs[4].thread_serial);
}

TEST(ModelJobs, OneSampleBelowTheLimitStaysOnTheWorkerAndTheNextJobCountsFromZero) {
  Fakes fakes;
  auto tensor = std::make_shared<stt::local::FloatTensor>(stt::local::FloatTensor{{1, 1, 1600}, std::vector<float>(1600, 0.1f)});
  fakes.models.worker_limit_samples = 10'000;
  ASSERT_TRUE(run_segmentation_batch(fakes.models, tensor, 1600));
  // Set by hand to one sample below the limit. The budget is looked at before a job and not during
  // it, so this job stays on the worker and takes the count past the limit to 9,999 + 1,600 =
  // 11,599. The next job finds the budget spent, gets a new worker and leaves the count at its own
  // 1,600.
  fakes.models.worker_fed_samples = 9'999;
  ASSERT_TRUE(run_segmentation_batch(fakes.models, tensor, 1600));
  EXPECT_EQ(fakes.models.worker_fed_samples, 11'599u);
  ASSERT_TRUE(run_segmentation_batch(fakes.models, tensor, 1600));
  EXPECT_EQ(fakes.models.worker_fed_samples, 1'600u);
  const auto& runs = fakes.seg->runs;
  EXPECT_EQ(runs[0].thread_serial, runs[1].thread_serial);
  EXPECT_NE(runs[1].thread_serial, runs[2].thread_serial);
}

TEST(ModelJobs, AGoneWorkerHandsTheJobToAThreadOfItsOwnAndTheNextJobStartsANewWorker) {
  Fakes fakes;
  auto tensor = std::make_shared<stt::local::FloatTensor>(stt::local::FloatTensor{{1, 1, 1600}, std::vector<float>(1600, 0.1f)});
  fakes.models.worker = stt::local::start_inference_worker();
  // With its job queue closed the worker still exists but can take no more work. The job at hand
  // must succeed all the same, and the useless worker has to be dropped so that the next call
  // starts a new one.
  fakes.models.worker->jobs->close();
  auto first = run_segmentation_batch(fakes.models, tensor, 1600);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(fakes.models.worker);
  ASSERT_TRUE(run_segmentation_batch(fakes.models, tensor, 1600));
  EXPECT_TRUE(fakes.models.worker);
  EXPECT_EQ(fakes.seg->runs.size(), 2u);
}

TEST(ModelJobs, AFailureInsideTheJobIsTheCallersAndPoisonsTheSessionLock) {
  Fakes fakes;
  auto tensor = std::make_shared<stt::local::FloatTensor>(stt::local::FloatTensor{{1, 1, 1600}, std::vector<float>(1600, 0.1f)});
  // The fake throws inside the job, and the caller must get that as an error value with the same
  // text. The session may be left half changed by it, so its lock counts as broken from then on:
  // the second call fails with the lock's text, not with the fake's.
  fakes.seg->throw_next = true;
  auto failed = run_segmentation_batch(fakes.models, tensor, 1600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "the fake segmentation failed");
  auto after = run_segmentation_batch(fakes.models, tensor, 1600);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "the segmentation model lock");
}

// ---- embeddings and clustering ------------------------------------------------------------------

TEST(EmbeddingClip, WidensShortSegmentsAndTakesTheMiddleOfLongOnes) {
  struct Row {
    const char* name;
    SpeechSegment segment;
    std::size_t length;
    std::pair<std::size_t, std::size_t> want;
  };
  // Times become samples at 16 per millisecond. A segment of 1,600 samples is widened by (8,000 -
  // 1,600) / 2 + 1 = 3,201 on each side, so 160,000 to 161,600 becomes 156,799 to 164,801. At an
  // edge of the audio the widening is cut off and not made up on the other side, which leaves only
  // 4,801 samples in the second row. In the fifth row the 16 samples above 30 s are taken off half
  // at each end, 8 and 8.
  const Row rows[] = {
      {"0.1 s in the middle: 8000 + 2 samples", {0, 10'000, 10'100}, 1'000'000, {156'799, 164'801}},
      {"0.1 s at the very start", {0, 0, 100}, 1'000'000, {0, 4'801}},
      {"10 ms at the very end", {0, 990, 1'000}, 16'000, {11'919, 16'000}},
      {"exactly 30 s", {0, 0, 30'000}, 1'000'000, {0, 480'000}},
      {"30 s and a millisecond: the middle 30 s", {0, 0, 30'001}, 1'000'000, {8, 480'008}},
      {"negative times count from 0", {0, -50, 1'000}, 1'000'000, {0, 16'000}},
  };
  for (const auto& r : rows) EXPECT_EQ(embedding_clip(r.segment, r.length), r.want) << r.name;
}

TEST(EmbedSegments, NormalisesEveryEmbeddingAndCountsItsClip) {
  // The first vector has length 5, so 3 and 4 become 0.6 and 0.8. The second has length 0, and
  // dividing by it would give NaN, which would then spoil each comparison it takes part in.
  Fakes fakes(testing::scripted_embeddings({{3.0f, 4.0f}, {0.0f, 0.0f}}));
  const auto audio = std::vector<float>(32'000, 0.01f);
  const std::vector<SpeechSegment> segments{{0, 0, 1'000}, {1, 1'000, 2'000}};
  auto embeddings = embed_segments(fakes.models, segments, audio, {});
  ASSERT_TRUE(embeddings) << embeddings.error().text;
  EXPECT_EQ(*embeddings, (std::vector<std::vector<float>>{{0.6f, 0.8f}, {0.0f, 0.0f}})) << "a zero vector stays as it is";
  EXPECT_EQ(fakes.models.worker_fed_samples, 32'000u);
  // One second gives 98 frames, as many as windows of 400 samples every 160 fit into 16,000:
  // (16,000 - 400) / 160 + 1.
  EXPECT_EQ(fakes.voice->runs[0].shape, (std::vector<std::int64_t>{1, 98, 80}));
}

TEST(EmbedSegments, AClipWithoutAFrameFailsWithTheFeatureText) {
  Fakes fakes;
  // The whole audio is 300 samples. The clip would be widened far beyond that but is cut to the
  // audio, and what is left is too short for a single feature frame.
  const auto audio = std::vector<float>(300, 0.01f);
  const std::vector<SpeechSegment> segments{{0, 0, 10}};
  auto embeddings = embed_segments(fakes.models, segments, audio, {});
  ASSERT_FALSE(embeddings);
  EXPECT_EQ(embeddings.error().text, "The frames array is empty. No features to compute.");
}

TEST(NearestCentroid, TheLargestDotProductWinsAndTheLaterOneOnATie) {
  // The answer is the position in this list and not the label: the first query finds position 1,
  // whose label is 7. The second query scores 1 at positions 0 and 2, and the later one wins.
  const std::vector<Centroid> centroids{{4, {1.0f, 0.0f}}, {7, {0.0f, 1.0f}}, {9, {1.0f, 0.0f}}};
  EXPECT_EQ(nearest_centroid(centroids, std::vector<float>{0.2f, 0.9f}), 1u);
  EXPECT_EQ(nearest_centroid(centroids, std::vector<float>{1.0f, 0.0f}), 2u);
  EXPECT_EQ(nearest_centroid({}, std::vector<float>{1.0f}), std::nullopt);
}

TEST(ClusterCentroids, MeansPerClusterInOrderOfFirstAppearanceNormalised) {
  const std::vector<std::vector<float>> embeddings{{1.0f, 0.0f}, {0.0f, 2.0f}, {3.0f}, {0.0f, 0.0f}};
  // Each pair is an embedding's index and its cluster label. Label 5 comes first in this list, so
  // its centroid does too, although its embedding is not the first. Label 2 collects embeddings 0
  // and 2: [1, 0] + [3] = [4, 0], halved to [2, 0].
  const std::vector<LabelPair> labels{{1, 5}, {0, 2}, {2, 2}, {3, 8}};
  const auto centroids = cluster_centroids(embeddings, labels);
  ASSERT_EQ(centroids.size(), 3u);
  EXPECT_EQ(centroids[0], (Centroid{5, {0.0f, 1.0f}}));
  EXPECT_EQ(centroids[1], (Centroid{2, {1.0f, 0.0f}})) << "mean [2, 0] over the longer member, normalised";
  EXPECT_EQ(centroids[2], (Centroid{8, {0.0f, 0.0f}}));
}

TEST(ClusterSpeakers, MergesAtADistanceOfExactlyPointSevenAndNotAbove) {
  // Two clean anchors of 3 s; their distance is the second coordinate's difference.
  const std::vector<SpeechSegment> segments{{0, 0, 3'000}, {1, 4'000, 7'000}};
  // The very next float above 0.7, so no value lies between the pair that merges and the pair that
  // does not. The bound itself belongs to the merging side.
  const float above = std::nextafter(0.7f, 1.0f);
  EXPECT_EQ(cluster_speakers(segments, std::vector<std::vector<float>>{{1.0f, 0.0f}, {1.0f, 0.7f}}),
            (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(cluster_speakers(segments, std::vector<std::vector<float>>{{1.0f, 0.0f}, {1.0f, above}}),
            (std::vector<std::size_t>{0, 1}));
}

TEST(ClusterSpeakers, ShortAndOverlappingSegmentsFollowTheNearestCluster) {
  // Segments 0-3 are clean and long: two voices. Segment 4 overlaps segment 5, so neither is clean; they
  // are labelled by their nearest centroid at the end.
  const std::vector<SpeechSegment> segments{{0, 0, 9'000},       {1, 10'000, 19'000}, {2, 20'000, 29'000},
                                            {3, 30'000, 39'000}, {4, 40'000, 41'000}, {5, 40'500, 42'000}};
  const std::vector<std::vector<float>> embeddings{{1, 0}, {0, 1}, {0.98f, 0.2f}, {0.1f, 0.99f}, {0.2f, 0.98f}, {0.99f, 0.1f}};
  // Segments 4 and 5 show that position in time does not decide. Segment 4 scores about 0.99 with
  // the second voice's centroid and 0.30 with the first's, so it gets label 1, and segment 5 gets
  // label 0 although it overlaps it.
  EXPECT_EQ(cluster_speakers(segments, embeddings), (std::vector<std::size_t>{0, 1, 0, 1, 1, 0}));
}

TEST(ClusterSpeakers, OneAnchorGivesOneCluster) {
  const std::vector<SpeechSegment> segments{{0, 0, 500}};
  // Half a second of a single voice is enough for a cluster: with nothing to compare it to, the
  // segment is labelled 0. No segments at all give an empty answer and no error.
  EXPECT_EQ(cluster_speakers(segments, std::vector<std::vector<float>>{{0.3f, 0.4f}}), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(cluster_speakers({}, {}).empty());
}

TEST(ClusterSpeakers, AllSegmentsOverlappingAreAllWorkedOnAndALoneVoiceIsFoldedIn) {
  // No segment is clean: the working list and the anchors are all of them. Segments 0 and 2 merge; the
  // singleton cluster of segment 1 is left out, so it takes the only centroid there is.
  const std::vector<SpeechSegment> segments{{0, 0, 3'000}, {1, 1'000, 4'000}, {2, 3'500, 6'000}};
  const std::vector<std::vector<float>> embeddings{{1, 0}, {0, 1}, {1, 0.05f}};
  // Segment 1 is nearly at right angles to the centroid of segments 0 and 2, with a product of
  // about 0.02. There is no lower bound on the match, so it still takes that label.
  EXPECT_EQ(cluster_speakers(segments, embeddings), (std::vector<std::size_t>{0, 0, 0}));
}

// ---- turns --------------------------------------------------------------------------------------

std::vector<SpeakerTurn> turns_of(const std::vector<SpeechSegment>& segments, const std::vector<std::size_t>& labels,
                                  const std::vector<float>& samples = {}) {
  // The samples can be left out for short turns, because they are needed only to find a quiet
  // place to cut turns of more than 20 s.
  return build_turns(segments, labels, samples, TurnRules{});
}

TEST(RenumberSpeakers, NumbersLabelsByFirstAppearanceInTime) {
  // The first list holds start times and the second the labels. In time order the labels are 9, 3,
  // 5, 7, and the two that start at 100 keep their order in the list. So 9 becomes 0, 3 becomes 1,
  // 5 becomes 2 and 7 becomes 3, written back to the original places.
  EXPECT_EQ(renumber_speakers(std::vector<std::int64_t>{300, 100, 200, 100}, std::vector<std::uint64_t>{7, 9, 5, 3}),
            (std::vector<std::uint64_t>{3, 0, 2, 1}));
}

TEST(BuildTurns, JoinsDropsAndMarksAsTheRulesSay) {
  struct Row {
    const char* name;
    std::vector<SpeechSegment> segments;
    std::vector<std::size_t> labels;
    std::vector<SpeakerTurn> want;
  };
  // In the third row the 100 ms pause alone would join the two parts of voice 4, but voice 2 ends
  // inside it at 1,050, so they stay apart. The first two turns overlap from 500 to 1,000 and are
  // both marked, while the third starts after 1,050 and is not. A dropped 50 ms turn leaves no
  // mark on the turn around it. Labels are renumbered by time, so 5, 3, 9 become 0, 1, 2.
  const Row rows[] = {
      {"249 ms apart with nobody between: joined", {{0, 0, 1'000}, {1, 1'249, 2'000}}, {0, 0}, {{0, 0, 2'000, false}}},
      {"250 ms apart: two turns", {{0, 0, 1'000}, {1, 1'250, 2'000}}, {0, 0}, {{0, 0, 1'000, false}, {0, 1'250, 2'000, false}}},
      {"another voice ends inside a 100 ms pause",
       {{0, 0, 1'000}, {1, 500, 1'050}, {2, 1'100, 2'000}},
       {4, 2, 4},
       {{0, 0, 1'000, true}, {1, 500, 1'050, true}, {0, 1'100, 2'000, false}}},
      {"overlapping turns of one voice are joined", {{0, 0, 1'000}, {1, 600, 3'000}}, {1, 1}, {{0, 0, 3'000, false}}},
      {"a 50 ms turn inside another voice's turn is dropped", {{0, 0, 2'000}, {1, 500, 550}}, {0, 1}, {{0, 0, 2'000, false}}},
      {"a 50 ms turn on its own stays", {{0, 0, 50}}, {3}, {{0, 0, 50, false}}},
      {"a voice that talks after two others is number 2",
       {{0, 0, 1'000}, {1, 2'000, 3'000}, {2, 4'000, 5'000}},
       {5, 3, 9},
       {{0, 0, 1'000, false}, {1, 2'000, 3'000, false}, {2, 4'000, 5'000, false}}},
  };
  for (const auto& r : rows) EXPECT_EQ(turns_of(r.segments, r.labels), r.want) << r.name;
}

TEST(BuildTurns, CutsLongTurnsAtTheQuietestMoment) {
  // In silence each place is equally quiet, so the earliest one wins. This shows where the search
  // begins and how ties are settled.
  const std::vector<float> silence(45'000 * 16, 0.0f);
  EXPECT_EQ(turns_of({{0, 0, 20'000}}, {0}, silence), (std::vector<SpeakerTurn>{{0, 0, 20'000, false}})) << "20 s stays whole";
  EXPECT_EQ(turns_of({{0, 0, 20'001}}, {0}, silence),
            (std::vector<SpeakerTurn>{{0, 0, 10'010, false}, {0, 10'010, 20'001, false}}))
      << "silence: 10 ms after the search starts";
  // No piece may be longer than 20 s, so 45 s need at least three. The exact places are left open.
  EXPECT_GE(turns_of({{0, 0, 45'000}}, {0}, silence).size(), 3u);

  std::vector<float> speech(30'000 * 16);
  // This pattern is never quiet, so the 100 ms of zeros put in at 15 s are the only good place to
  // cut. They lie between 10 and 20 s into the turn, and the cut falls 10 ms after they begin.
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = (i % 7 == 0) ? 0.5f : -0.25f;
  std::fill(speech.begin() + 15'000 * 16, speech.begin() + 15'100 * 16, 0.0f);
  const auto cut = turns_of({{0, 0, 25'000}}, {0}, speech);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].end_ms, 15'010) << "the first fully quiet window, at its centre";
}

// ---- the model check ----------------------------------------------------------------------------

using Opened = core::Result<std::unique_ptr<stt::local::ModelSession>>;

// Runs the model check on a session that has metadata and nothing to compute with. The voice model
// is passed as a function that opens it, and voice_opened, when given, records whether that
// function was ever called.
core::Result<DiarizeModels> checked(std::map<std::string, std::string> meta, bool* voice_opened = nullptr) {
  return diarize_models(std::make_unique<testing::MetadataSession>(std::move(meta)), [voice_opened]() -> Opened {
    if (voice_opened) *voice_opened = true;
    return std::unique_ptr<stt::local::ModelSession>(std::make_unique<testing::MetadataSession>(std::map<std::string, std::string>{}));
  });
}

TEST(DiarizeModelsCheck, ReadsTheGeometryAndRefusesModelsThatAreNotTheExpectedOnes) {
  auto ok = checked(testing::pyannote_metadata());
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->geometry.window_size, 160'000u);
  EXPECT_EQ(ok->geometry.step, 16'000u);
  EXPECT_EQ(ok->powerset_table, (std::vector<std::uint8_t>{0, 1, 2, 4, 3, 5, 6}));
  EXPECT_EQ(ok->worker_limit_samples, 960'000u);
  // The check starts no worker. The first job does that, so models that are only checked cost no
  // thread.
  EXPECT_FALSE(ok->worker);

  struct Row {
    const char* name;
    const char* key;
    std::optional<std::string> value;  // none: the key is missing
    std::string want;
  };
  // Each row changes or removes one key of metadata that would pass. A count of -3 is reported
  // like a missing one. Eight speakers are the most a mask of eight bits can hold, so 9 is refused
  // and 8 passes. An empty text in the last column means that the model has to be accepted.
  const Row rows[] = {
      {"no powerset_max_classes", "powerset_max_classes", std::nullopt, "the segmentation model has no powerset_max_classes"},
      {"a negative speaker count", "num_speakers", "-3", "the segmentation model has no num_speakers"},
      {"nine speakers", "num_speakers", "9", "the segmentation model is not the one expected"},
      {"8 kHz", "sample_rate", "8000", "the segmentation model is not the one expected"},
      {"no sample rate", "sample_rate", std::nullopt, "the model has no sample_rate"},
      {"eight speakers pass", "num_speakers", "8", ""},
      {"a window written +160000", "window_size", "+160000", ""},
  };
  for (const auto& r : rows) {
    auto meta = testing::pyannote_metadata();
    if (r.value) {
      meta[r.key] = *r.value;
    } else {
      meta.erase(r.key);
    }
    bool voice_opened = false;
    auto models = checked(meta, &voice_opened);
    if (r.want.empty()) {
      EXPECT_TRUE(models) << r.name << ": " << models.error().text;
    } else {
      ASSERT_FALSE(models) << r.name;
      EXPECT_EQ(models.error().text, r.want) << r.name;
      EXPECT_FALSE(voice_opened) << r.name << ": the voice model is opened after the checks";
    }
  }
}

TEST(CheckRefineModels, AMissingModelFileOpensNoSession) {
  vorbellix::testing::TempHome home;
  const auto pair = models::registry::refine_models();
  // Only the first of the two models gets a file, and its content is no model. The missing second
  // one has to be noticed before any file is opened, so the opener below must never run.
  vorbellix::testing::write_text(models::registry::model_dir(pair[0]).front(), "not a model");
  bool opened = false;
  auto result = check_refine_models(std::vector<float>(16'000, 0.1f), {}, [&](const fs::path&) -> Opened {
    opened = true;
    return core::fail("unexpected");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the transcript models are not downloaded");
  EXPECT_FALSE(opened);
}

// ---- the whole pass -----------------------------------------------------------------------------

TEST(Diarize, TwoScriptedVoicesBecomeTwoSpeakersInTurns) {
  // The two vectors are at right angles, far beyond the 0.7 at which clusters merge, so the two
  // segments stay two voices. Tracks 0 and 5 come out as speakers 0 and 1.
  Fakes fakes(testing::scripted_embeddings({{1.0f, 0.0f}, {0.0f, 1.0f}}));
  const auto audio = testing::class_audio(frames_of({{1, 30}, {2, 30}, {0, 40}}));
  auto result = diarize(fakes.models, audio, TurnRules{}, {});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->turns, (std::vector<SpeakerTurn>{{0, 5, 305, false}, {1, 305, 605, false}}));
  EXPECT_EQ(fakes.voice->runs.size(), 2u);
}

TEST(Diarize, NoAudioAndNoSpeechGiveNoTurns) {
  Fakes fakes;
  // Empty audio has no windows, so not even the segmentation model runs. Audio without speech does
  // pass through that model but leaves no segment, so the voice model is not asked.
  auto empty = diarize(fakes.models, {}, TurnRules{}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->turns.empty());
  EXPECT_TRUE(fakes.seg->runs.empty());
  auto quiet = diarize(fakes.models, testing::class_audio(frames_of({{0, 50}})), TurnRules{}, {});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->turns.empty());
  EXPECT_TRUE(fakes.voice->runs.empty());
}

TEST(Diarize, AStopBeforeAnEmbeddingCancels) {
  Fakes fakes;
  const auto audio = testing::class_audio(frames_of({{1, 30}, {2, 30}, {0, 40}}));
  int asked = 0;
  // The same stop question is asked in both stages. Six batches use up six answers, and the
  // seventh question comes before the first embedding, so the voice model never runs.
  auto result = diarize(fakes.models, audio, TurnRules{}, [&] { return ++asked > 6; });  // 6 batches pass
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "cancelled");
  EXPECT_TRUE(fakes.voice->runs.empty());
}

TEST(CheckRefineModels, RunsTheGeneratedModelsThroughOnnxRuntime) {
  auto generated = tests::fixtures::onnx_models();
  ASSERT_TRUE(generated) << generated.error().text;
  vorbellix::testing::TempHome home;
  const auto pair = models::registry::refine_models();
  fs::create_directories(models::registry::model_folder(pair[0]));
  fs::copy_file(*generated / "segmentation" / "model.onnx", models::registry::model_dir(pair[0]).front());
  fs::copy_file(*generated / "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx", models::registry::model_path(pair[1]));

  // 14 s of a changing tone: 5 windows of 10 s every second, one batch.
  std::vector<float> audio(14 * 16'000);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // Changes the tone every 48,000 samples, which is 3 s, between 220 and 520 Hz.
    const double f = (i / 48'000) % 2 == 0 ? 220.0 : 520.0;
    audio[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * f * static_cast<double>(i) / 16'000.0));
  }
  auto result = check_refine_models(audio, {});
  ASSERT_TRUE(result) << result.error().text;
  // The generated graphs give no fixed turns to compare with, so only the rules that hold for each
  // result are checked: positive length, order by start and numbering. A new speaker may be at
  // most one above the highest so far, so 0, 1, 0, 2 passes and 0, 2 fails.
  std::uint64_t next_speaker = 0;
  for (std::size_t i = 0; i < result->turns.size(); ++i) {
    const auto& t = result->turns[i];
    EXPECT_LT(t.start_ms, t.end_ms);
    EXPECT_LE(t.speaker, next_speaker) << "speakers are numbered by first appearance";
    next_speaker = std::max(next_speaker, t.speaker + 1);
    if (i > 0) {
      EXPECT_LE(result->turns[i - 1].start_ms, t.start_ms);
    }
  }
  EXPECT_FALSE(check_refine_models(audio, [] { return true; })) << "a stop before the first batch";
}

// The end-to-end scenes refine with the fixed segmentation graph: its turns must lie where the sound is
// and nowhere in the silence around it, as a real model's do.
TEST(CheckRefineModels, TheFixedSegmentationGraphFindsTurnsOnlyWhereThereIsSound) {
  auto generated = tests::fixtures::onnx_models();
  ASSERT_TRUE(generated) << generated.error().text;
  vorbellix::testing::TempHome home;
  const auto pair = models::registry::refine_models();
  fs::create_directories(models::registry::model_folder(pair[0]));
  fs::copy_file(*generated / "segmentation-energy" / "model.onnx", models::registry::model_dir(pair[0]).front());
  fs::copy_file(*generated / "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx", models::registry::model_path(pair[1]));

  // 24 s of silence with two tones of 3 s, at 5 s and at 15 s.
  constexpr std::int64_t kSounds[][2] = {{5'000, 8'000}, {15'000, 18'000}};
  std::vector<float> audio(24 * 16'000, 0.0f);
  for (const auto& [from, to] : kSounds) {
    // Times are in milliseconds and 16 samples make one, so the first tone fills samples 80,000 to
    // 127,999.
    for (std::int64_t i = from * 16; i < to * 16; ++i)
      audio[static_cast<std::size_t>(i)] = static_cast<float>(0.2 * std::sin(2.0 * 3.14159265358979 * 300.0 * static_cast<double>(i) / 16'000.0));
  }
  auto result = check_refine_models(audio, {});
  ASSERT_TRUE(result) << result.error().text;
  // Without any turn the loop below would have nothing to refuse, so an empty result has to fail
  // here.
  ASSERT_FALSE(result->turns.empty());
  // A frame's field is 62 ms wide: its edges may reach that far into the silence on either side.
  constexpr std::int64_t kEdgeMs = 100;
  std::vector<bool> heard(std::size(kSounds), false);
  for (const auto& t : result->turns) {
    bool inside = false;
    for (std::size_t k = 0; k < std::size(kSounds); ++k) {
      // A turn has to lie within one and the same tone. One from 5 s to 18 s would begin and end
      // at a tone but span the silence between them, and it fits neither entry.
      if (t.start_ms >= kSounds[k][0] - kEdgeMs && t.end_ms <= kSounds[k][1] + kEdgeMs) {
        inside = true;
        heard[k] = true;
      }
    }
    EXPECT_TRUE(inside) << "a turn in the silence: " << t.start_ms << "-" << t.end_ms << " ms";
  }
  EXPECT_TRUE(heard[0] && heard[1]) << "a tone without a turn";
}

}  // namespace
}  // namespace vorbellix::meeting::refine
