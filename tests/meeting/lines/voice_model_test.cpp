/*
 * Checks the voice model from loading to embedding, and the sessions used for refinement.
 * embed_voice turns samples into features and hands them to a worker thread kept in the handle,
 * which is replaced once it has been fed its budget of samples; fake sessions record the thread of
 * each run, so this can be seen without a real model. Jobs carry a shared session, an input and a
 * promise, and the answer comes back through the future. Tests on generated models are skipped
 * where the inference stack is not built in.
 */
#include "meeting/lines/voice_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"
#include "meeting/lines/voice_fakes.hpp"
#include "models/registry.hpp"

namespace vorbellix::meeting {
namespace {

namespace fs = std::filesystem;
using testing::FakeVoiceSession;
using testing::voice_thread_serial;

constexpr std::string_view kVoiceTestTarget = "vorbellix_lib::meeting::speakers";

// The generator starts from a fixed state, so equal lengths give equal samples, and a test can
// compare two embeddings exactly. The unsigned arithmetic wraps by definition, and the values lie
// from -0.5 up to but not including 0.5.
std::vector<float> voice_test_noise(std::size_t n) {
  std::vector<float> x(n);
  unsigned state = 11;
  for (auto& v : x) {
    state = state * 1103515245u + 12345u;
    v = static_cast<float>((state >> 9) & 0xffff) / 65536.0f - 0.5f;
  }
  return x;
}

// This vector has length 13, so any scaling to unit length would show in the result.
std::vector<float> three_values(const stt::local::FloatTensor&) { return {3.0f, 4.0f, 12.0f}; }

TEST(EmbedVoice, RunsOnTheOnnxThreadAndReplacesItOnceTheBudgetIsSpent) {
  auto log = std::make_shared<FakeVoiceSession::Log>();
  auto handle = testing::fake_voice_handle(log, three_values);
  // A small limit lets clips of a few hundred samples use up the budget.
  handle.worker_limit_samples = 2000;
  auto first = lines::embed_voice(handle, voice_test_noise(400));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<float>{3.0f, 4.0f, 12.0f})) << "the model's output, unnormalised";
  EXPECT_EQ(handle.worker_fed_samples, 400u);
  handle.worker_fed_samples = 1999;  // one sample below the limit: the same worker takes any length
  ASSERT_TRUE(lines::embed_voice(handle, voice_test_noise(1600)));
  EXPECT_EQ(handle.worker_fed_samples, 3599u);
  // The budget is checked before a clip is sent: 3599 is past 2000, so this call starts a new
  // worker and the count restarts with its own 400 samples.
  ASSERT_TRUE(lines::embed_voice(handle, voice_test_noise(400)));
  EXPECT_EQ(handle.worker_fed_samples, 400u) << "the new worker counts from 0";
  ASSERT_EQ(log->runs.size(), 3u);
  for (const auto& run : log->runs) {
    EXPECT_EQ(run.thread_name, "onnx");
    EXPECT_NE(run.thread_serial, voice_thread_serial());
  }
  // Both workers carry the name "onnx", so only the serial shows that the first two runs shared a
  // thread and the third did not.
  EXPECT_EQ(log->runs[0].thread_serial, log->runs[1].thread_serial);
  EXPECT_NE(log->runs[1].thread_serial, log->runs[2].thread_serial);
  // 400 samples make a single frame of 80 bins, and 1600 make eight.
  EXPECT_EQ(log->runs[0].shape, (std::vector<std::int64_t>{1, 1, 80}));
  EXPECT_EQ(log->runs[1].shape, (std::vector<std::int64_t>{1, 8, 80}));
}

TEST(EmbedVoice, AClipWithoutAFrameSendsNoJob) {
  auto log = std::make_shared<FakeVoiceSession::Log>();
  auto handle = testing::fake_voice_handle(log, three_values);
  // One sample short of a frame: the clip is turned down before a worker is started or the budget
  // is touched.
  EXPECT_FALSE(lines::embed_voice(handle, voice_test_noise(399)));
  EXPECT_FALSE(lines::embed_voice(handle, {}));
  EXPECT_EQ(handle.worker_fed_samples, 0u);
  EXPECT_FALSE(handle.worker);
  EXPECT_TRUE(log->runs.empty());
}

TEST(EmbedVoice, AJobRefusedByAGoneWorkerRunsOnAThreadOfItsOwn) {
  auto log = std::make_shared<FakeVoiceSession::Log>();
  auto handle = testing::fake_voice_handle(log, three_values);
  handle.worker = stt::local::start_inference_worker();
  // Closing the queue leaves a worker in the handle that takes no more jobs, as if its thread had
  // gone.
  handle.worker->jobs->close();
  ASSERT_TRUE(lines::embed_voice(handle, voice_test_noise(800)));
  EXPECT_FALSE(handle.worker) << "the gone worker was let go";
  // The handle is empty by now, so this call starts a regular worker again.
  ASSERT_TRUE(lines::embed_voice(handle, voice_test_noise(800)));
  EXPECT_TRUE(handle.worker);
  ASSERT_EQ(log->runs.size(), 2u);
  // The refused job still ran, and neither on a worker nor on the calling thread.
  EXPECT_NE(log->runs[0].thread_name, "onnx");
  EXPECT_NE(log->runs[0].thread_serial, voice_thread_serial());
  EXPECT_EQ(log->runs[1].thread_name, "onnx");
}

TEST(EmbedVoice, AJobThatFailsEndsItsThreadAndPoisonsTheSession) {
  core::log::Capture capture;
  auto log = std::make_shared<FakeVoiceSession::Log>();
  auto handle = testing::fake_voice_handle(log, three_values);
  // The fake records the run before it throws, so the failed job counts as one run in the log.
  log->throw_next = true;
  EXPECT_FALSE(lines::embed_voice(handle, voice_test_noise(800)));
  EXPECT_TRUE(capture.contains(core::log::Level::Warn, "the inference thread ended"));
  // The session's lock stays poisoned: later jobs answer without running the model.
  EXPECT_FALSE(lines::embed_voice(handle, voice_test_noise(800)));
  // The count stays at 1 because the second call stopped at the lock and never reached the model.
  EXPECT_EQ(log->runs.size(), 1u);
  // embed_voice shows only that there is no embedding, so a job is built by hand to read the
  // reason from its reply.
  lines::VoiceModelJob job;
  // The future has to be taken before the job is moved away, because the promise moves with it.
  auto answer = job.reply.get_future();
  job.session = handle.session;
  job.input_name = handle.input_name;
  job.input = std::make_shared<const stt::local::FloatTensor>(stt::local::FloatTensor{{1, 1, 80}, std::vector<float>(80)});
  lines::run_voice_model(std::move(job));
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "the voice model lock");
}

// Gives each test its own home folder and the path at which the registry expects the voice model,
// so a test decides whether a file is there and what it holds.
class VoiceModelLoad : public ::testing::Test {
 protected:
  vorbellix::testing::TempHome home;
  fs::path live_path() const { return models::registry::model_path(models::registry::voice_model()); }
  void place(const fs::path& from) {
    // copy_file does not create folders, so the parent has to exist first.
    fs::create_directories(live_path().parent_path());
    fs::copy_file(from, live_path(), fs::copy_options::overwrite_existing);
  }
};

TEST_F(VoiceModelLoad, OffOrMissingGivesNoHandleAndNoLog) {
  core::log::Capture capture;
  EXPECT_FALSE(lines::load_voice_model(true)) << "not downloaded";
  // Loading this file would log a warning, as the next test shows. Silence here therefore means
  // that the switch is looked at before the file.
  vorbellix::testing::write_text(live_path(), "not a model");
  EXPECT_FALSE(lines::load_voice_model(false)) << "switched off";
  EXPECT_TRUE(capture.of(kVoiceTestTarget).empty());
}

TEST_F(VoiceModelLoad, ADamagedFileLogsOneWarning) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  // The skip returns from the test, so the code below still compiles in such a build but does not
  // run.
  GTEST_SKIP() << "built without the local inference stack";
#endif
  vorbellix::testing::write_text(live_path(), "not a model");
  core::log::Capture capture;
  EXPECT_FALSE(lines::load_voice_model(true));
  const auto lines = capture.of(kVoiceTestTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::log::Level::Warn);
  EXPECT_TRUE(lines[0].message.starts_with("the voice model did not load: ")) << lines[0].message;
  EXPECT_FALSE(lines[0].message.starts_with("the voice model did not load: load ")) << "the runtime's text alone";
}

TEST_F(VoiceModelLoad, TheGeneratedModelLoadsAndEmbeds) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  GTEST_SKIP() << "built without the local inference stack";
#endif
  auto dir = tests::fixtures::onnx_models();
  ASSERT_TRUE(dir) << dir.error().text;
  place(*dir / "wespeaker_en_voxceleb_resnet34.onnx");
  auto handle = lines::load_voice_model(true);
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle->input_name, "feats");
  EXPECT_EQ(handle->worker_limit_samples, 960'000u);
  // Loading starts no thread; the worker comes with the first clip that is embedded.
  EXPECT_FALSE(handle->worker);
  auto a = lines::embed_voice(*handle, voice_test_noise(16000));
  auto b = lines::embed_voice(*handle, voice_test_noise(16000));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 256u);
  // Equal samples must give exactly equal embeddings, also when the second clip goes through a
  // worker already in use.
  EXPECT_EQ(*a, *b);
}

// ---- refinement sessions ------------------------------------------------------------------------------

using MetadataMap = std::map<std::string, std::string>;

// A session that is nothing but metadata. A missing key is an empty value, not an error, so the
// functions under test must turn it into their own message; running the model fails.
class MetadataSession final : public stt::local::ModelSession {
 public:
  explicit MetadataSession(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  const std::vector<std::string>& input_names() const override { return inputs_; }
  core::Result<std::optional<std::string>> metadata(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  core::Result<stt::local::FloatTensor> run_first_output(const std::string&, const stt::local::FloatTensor&) override {
    return core::fail("not run");
  }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> inputs_;
};

TEST(RefineModels, MetadataNumbersAreUnsignedDecimals) {
  struct Row {
    std::optional<std::string> value;
    std::optional<std::uint64_t> expected;
  };
  // The largest accepted value is 2^64 - 1, and one more is refused instead of wrapping to 0. One
  // leading plus is allowed, while spaces, a minus sign and exponents are not.
  const Row rows[] = {
      {"160000", 160000},  {"+160000", 160000}, {"0", 0},          {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}}, {"", {}},   {"+", {}},         {"-3", {}},
      {"16 000", {}},      {"16000 ", {}},      {"1e5", {}},       {"++5", {}},
      {std::nullopt, {}},
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string> meta;
    // A null value leaves the key out altogether, and the error must be the same as for a value
    // that cannot be read.
    if (row.value) meta["num_speakers"] = *row.value;
    MetadataSession session(meta);
    auto got = lines::metadata_number(session, "num_speakers");
    if (row.expected) {
      ASSERT_TRUE(got) << *row.value;
      EXPECT_EQ(*got, *row.expected);
    } else {
      ASSERT_FALSE(got) << row.value.value_or("(missing)");
      EXPECT_EQ(got.error().text, "the segmentation model has no num_speakers");
    }
  }
  EXPECT_EQ(*lines::model_sample_rate(MetadataSession(MetadataMap{{"sample_rate", "16000"}})), 16000u);
  EXPECT_EQ(lines::model_sample_rate(MetadataSession(MetadataMap{})).error().text, "the model has no sample_rate");
  EXPECT_EQ(lines::model_sample_rate(MetadataSession(MetadataMap{{"sample_rate", "-1"}})).error().text,
            "the model has no sample_rate");
  EXPECT_EQ(lines::model_input_name({}).error().text, "the model has no input");
  const std::vector<std::string> inputs{"x", "y"};
  // With several inputs the first one is taken.
  EXPECT_EQ(*lines::model_input_name(inputs), "x");
}

TEST(RefineModels, PowersetClassesListNobodySinglesThenPairs) {
  using Bytes = std::vector<std::uint8_t>;
  // Each class is a bit mask with one bit per speaker: 0 is nobody, 1, 2 and 4 are single
  // speakers, and 3 = 1 + 2, 5 = 1 + 4 and 6 = 2 + 4 are the pairs. The order matters because a
  // class is found by its position.
  EXPECT_EQ(lines::powerset_classes(3, 2), (Bytes{0, 1, 2, 4, 3, 5, 6}));
  EXPECT_EQ(lines::powerset_classes(3, 1), (Bytes{0, 1, 2, 4}));
  EXPECT_EQ(lines::powerset_classes(3, 0), (Bytes{0}));
  // A limit above the number of speakers adds nothing, as one speaker has no pair.
  EXPECT_EQ(lines::powerset_classes(1, 2), (Bytes{0, 1}));
  // The list ends with the pairs even when three at once are allowed: 1 + 4 + 6 = 11 classes and
  // no triple.
  EXPECT_EQ(lines::powerset_classes(4, 3), (Bytes{0, 1, 2, 4, 8, 3, 5, 9, 6, 10, 12}));
}

TEST(RefineModels, TheGeneratedModelsOpenAndRunAsJobs) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  GTEST_SKIP() << "built without the local inference stack";
#endif
  auto dir = tests::fixtures::onnx_models();
  ASSERT_TRUE(dir) << dir.error().text;
  auto seg = lines::open_model_session(*dir / "segmentation" / "model.onnx");
  ASSERT_TRUE(seg) << seg.error().text;
  EXPECT_EQ(*lines::metadata_number(**seg, "window_size"), 160000u);
  EXPECT_EQ(*lines::metadata_number(**seg, "powerset_max_classes"), 2u);
  EXPECT_EQ(lines::metadata_number(**seg, "step").error().text, "the segmentation model has no step");
  EXPECT_EQ(*lines::model_sample_rate(**seg), 16000u);
  // The input name is read now because the session is moved into the job below.
  const std::string input = *lines::model_input_name((*seg)->input_names());
  EXPECT_EQ(input, "x");

  lines::SegmentationJob job;
  auto answer = job.reply.get_future();
  job.session = std::make_shared<lines::LockedModelSession>("segmentation model", std::move(*seg));
  job.input_name = std::make_shared<const std::string>(input);
  // Two windows of 160000 samples go in as one batch, so the values must number 2 * 160000 =
  // 320000 to match the shape.
  job.input = std::make_shared<const stt::local::FloatTensor>(
      stt::local::FloatTensor{{2, 1, 160000}, voice_test_noise(320000)});
  std::weak_ptr<lines::LockedModelSession> session = job.session;
  // A second owner keeps the session alive after the job has gone, for the count below and for the
  // next job.
  auto keep = job.session;
  stt::local::spawn_inference_thread([job = std::move(job)]() mutable { lines::run_segmentation_model(std::move(job)); });
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().text;
  // The last dimension holds the classes: three speakers with at most two at once give 1 + 3 + 3 =
  // 7.
  EXPECT_EQ(got->dims, (std::vector<std::int64_t>{2, 589, 7}));
  EXPECT_EQ(got->values.size(), 2u * 589 * 7);
  // The thread may still be finishing when the answer arrives, so the count is 1 only if the job
  // releases the session before it replies.
  EXPECT_EQ(keep.use_count(), 1) << "the job let go of the session";

  // Nobody waiting any more: the answer is dropped and the job ends normally.
  lines::SegmentationJob orphan;
  // The returned future is destroyed at once, which leaves the promise without a reader.
  orphan.reply.get_future();
  orphan.session = keep;
  orphan.input_name = std::make_shared<const std::string>(input);
  orphan.input = std::make_shared<const stt::local::FloatTensor>(
      stt::local::FloatTensor{{1, 1, 160000}, voice_test_noise(160000)});
  lines::run_segmentation_model(std::move(orphan));

  auto voice = lines::open_model_session(*dir / "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx");
  ASSERT_TRUE(voice) << voice.error().text;
  lines::VoiceModelJob vjob;
  auto vanswer = vjob.reply.get_future();
  // As above, the name must be read before the next line moves the session.
  vjob.input_name = std::make_shared<const std::string>(*lines::model_input_name((*voice)->input_names()));
  vjob.session = std::make_shared<lines::LockedModelSession>("refine voice model", std::move(*voice));
  vjob.input = std::make_shared<const stt::local::FloatTensor>(
      stt::local::FloatTensor{{1, 98, 80}, std::vector<float>(98 * 80, 0.5f)});
  lines::run_voice_model(std::move(vjob));
  auto embedding = vanswer.get();
  ASSERT_TRUE(embedding) << embedding.error().text;
  // The size belongs to the model: this one gives 192 values, the one loaded through the handle
  // 256.
  EXPECT_EQ(embedding->size(), 192u);
}

TEST(RefineModels, AFileThatDoesNotLoadNamesItsPath) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  GTEST_SKIP() << "built without the local inference stack";
#endif
  vorbellix::testing::TempHome home;
  const auto path = vorbellix::testing::write_text(home.root() / "model.onnx", "truncated");
  auto got = lines::open_model_session(path);
  ASSERT_FALSE(got);
  // The path leads the message so that a failure shows which of several model files is meant.
  EXPECT_TRUE(got.error().text.starts_with(path.string() + ": ")) << got.error().text;
  EXPECT_FALSE(got.error().text.starts_with("load ")) << got.error().text;
}

}  // namespace
}  // namespace vorbellix::meeting
