/*
 * Checks the layer over ONNX Runtime with small generated graphs that carry the names and shapes
 * the application relies on. A session is opened from a file and then run either with new tensors
 * each time or through a runner, which keeps its inputs, lets them be written in place and copies
 * outputs back into them. The cases compare the two ways, and expect failures as returned errors
 * with a known text instead of exceptions. The last cases cover the shared library itself: when it
 * is loaded, what is said when it cannot be used, and its version.
 */
#include "stt/internal/local/onnx_session.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "fixtures/generated.hpp"

namespace vorbellix::stt::local::onnx_session {
namespace {

namespace fx = tests::fixtures;
namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

class OnnxSessionTest : public ::testing::Test {
 protected:
  // Skips the case in a build without local inference and fails it if the models cannot be made;
  // gtest runs the body in neither event, so a body can rely on `dir`.
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    GTEST_SKIP() << "built without the local inference stack";
#endif
    auto d = fx::onnx_models();
    ASSERT_TRUE(d) << d.error().text;
    dir = *d;
  }
  fs::path dir;
};

// Fills a tensor with one value, as many times as the product of the sizes: {1, 128, 98} takes
// 12544. The product is taken before the shape is moved away.
Tensor floats(Shape shape, float value = 0.1f) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return Tensor::of_floats(std::move(shape), std::vector<float>(n, value));
}

// Each graph the application opens, with inputs of plausible size and the output shapes they must give.
TEST_F(OnnxSessionTest, GeneratedGraphsRunWithTheirDeclaredNames) {
  struct Row {
    const char* name;
    const char* file;
    std::vector<NamedTensor> inputs;
    std::vector<std::string> outputs;
    std::vector<Shape> output_shapes;
  };
  // The sizes follow from one Parakeet graph to the next: 16000 samples give 1 + (16000 - 400) /
  // 160 = 98 frames, the encoder turns those 98 into 13, and the joint takes one of them at a
  // time. Inputs and outputs are listed in the graph's own order, since the names are compared as
  // whole lists.
  const std::vector<Row> rows = {
      {"parakeet feature extractor", "parakeet/nemo128.onnx",
       {{"waveforms", floats({1, 16000})}, {"waveforms_lens", Tensor::of_int64s({1}, {16000})}},
       {"features", "features_lens"}, {{1, 128, 98}, {1}}},
      {"parakeet encoder", "parakeet/encoder-model.int8.onnx",
       {{"audio_signal", floats({1, 128, 98})}, {"length", Tensor::of_int64s({1}, {98})}},
       {"outputs", "encoded_lengths"}, {{1, 64, 13}, {1}}},
      {"parakeet decoder and joint", "parakeet/decoder_joint-model.int8.onnx",
       {{"encoder_outputs", floats({1, 64, 1})},
        {"targets", Tensor::of_int32s({1, 1}, {15})},
        {"target_length", Tensor::of_int32s({1}, {1})},
        {"input_states_1", floats({2, 1, 32}, 0.0f)},
        {"input_states_2", floats({2, 1, 32}, 0.0f)}},
       {"outputs", "output_states_1", "output_states_2"}, {{1, 1, 1, 21}, {2, 1, 32}, {2, 1, 32}}},
      {"live voice embedding", "wespeaker_en_voxceleb_resnet34.onnx", {{"feats", floats({1, 98, 80})}}, {"embs"},
       {{1, 256}}},
      {"refinement voice embedding", "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx",
       {{"x", floats({1, 98, 80})}}, {"embedding"}, {{1, 192}}},
      {"speaker segmentation", "segmentation/model.onnx", {{"x", floats({2, 1, 160000})}}, {"y"}, {{2, 589, 7}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = Session::open(dir / row.file);
    ASSERT_TRUE(session) << session.error().text;
    std::vector<std::string> input_names;
    for (const auto& in : row.inputs) input_names.push_back(in.name);
    EXPECT_EQ((*session)->input_names(), input_names);
    EXPECT_EQ((*session)->output_names(), row.outputs);
    auto out = (*session)->run(row.inputs, row.outputs);
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_EQ(out->size(), row.output_shapes.size());
    for (std::size_t i = 0; i < out->size(); ++i) {
      EXPECT_EQ((*out)[i].shape, row.output_shapes[i]) << row.outputs[i];
    }
  }
}

TEST_F(OnnxSessionTest, ComputesLengthsAndReadsMetadata) {
  auto features = Session::open(dir / "parakeet/nemo128.onnx");
  ASSERT_TRUE(features);
  const std::vector<NamedTensor> in = {{"waveforms", floats({1, 4000})},
                                       {"waveforms_lens", Tensor::of_int64s({1}, {4000})}};
  // Only one of the graph's two outputs is asked for, so it stands at index 0 of the result.
  const std::vector<std::string> names = {"features_lens"};
  auto out = (*features)->run(in, names);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_EQ((*out)[0].int64s().size(), 1u);
  // The division drops the remainder: 3600 / 160 gives 22, so 4000 samples make 23 frames.
  EXPECT_EQ((*out)[0].int64s()[0], 1 + (4000 - 400) / 160);

  SessionOptions options;
  options.intra_op_threads = 4;
  options.graph_optimization_level = 99;
  options.parallel_execution = true;
  options.config_entries = {{"session.intra_op.allow_spinning", "0"}};
  auto segmentation = Session::open(dir / "segmentation/model.onnx", options);
  ASSERT_TRUE(segmentation) << segmentation.error().text;
  struct Row {
    const char* key;
    std::optional<std::string> value;
  };
  // A key the model lacks is not an error: the call succeeds and holds an empty optional, so the
  // outer result is checked before the inner value.
  for (const Row& row : {Row{"window_size", "160000"}, Row{"num_speakers", "3"}, Row{"sample_rate", "16000"},
                         Row{"no_such_key", std::nullopt}}) {
    SCOPED_TRACE(row.key);
    auto value = (*segmentation)->metadata(row.key);
    ASSERT_TRUE(value) << value.error().text;
    EXPECT_EQ(*value, row.value);
  }
}

TEST_F(OnnxSessionTest, FailuresAreValues) {
  const fs::path junk = fx::generated_dir() / "junk.onnx";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // a session opens it.
  std::ofstream(junk, std::ios::binary) << "not a graph";
  for (const fs::path& path : {dir / "missing.onnx", junk}) {
    SCOPED_TRACE(path.string());
    auto session = Session::open(path);
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().text.starts_with("load " + path.string() + ": ")) << session.error().text;
  }

  auto session = Session::open(dir / "wespeaker_en_voxceleb_resnet34.onnx");
  ASSERT_TRUE(session);
  const std::vector<std::string> outputs = {"embs"};
  struct Row {
    const char* name;
    std::vector<NamedTensor> inputs;
    const char* prefix;
  };
  // A shape of {1, 10, 80} needs 800 values and gets 5, which has a message of its own. For a
  // wrong rank or name only the prefix is compared.
  const std::vector<Row> rows = {
      {"values do not fill the shape", {{"feats", Tensor::of_floats({1, 10, 80}, std::vector<float>(5))}},
       "run: input feats has 5 values for a shape of 800"},
      {"wrong rank", {{"feats", floats({10, 80})}}, "run: "},
      {"unknown input", {{"nope", floats({1, 10, 80})}}, "run: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = (*session)->run(row.inputs, outputs);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text.starts_with(row.prefix)) << out.error().text;
  }
}

// A decoder loop's two steps through a runner (values written in place, the states fed back) give what
// runs on freshly built tensors give.
TEST_F(OnnxSessionTest, ARunnerAgreesWithPlainRuns) {
  auto session = Session::open(dir / "parakeet/decoder_joint-model.int8.onnx");
  ASSERT_TRUE(session) << session.error().text;
  std::vector<float> frame(64);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.05f * static_cast<float>(i % 7) - 0.1f;
  // Takes the vectors by value, so each tensor gets its own data and later changes to `frame` do
  // not reach the runner.
  const auto inputs_of = [](std::vector<float> f, std::int32_t target, std::vector<float> s1, std::vector<float> s2) {
    return std::vector<NamedTensor>{{"encoder_outputs", Tensor::of_floats({1, 64, 1}, std::move(f))},
                                    {"targets", Tensor::of_int32s({1, 1}, {target})},
                                    {"target_length", Tensor::of_int32s({1}, {1})},
                                    {"input_states_1", Tensor::of_floats({2, 1, 32}, std::move(s1))},
                                    {"input_states_2", Tensor::of_floats({2, 1, 32}, std::move(s2))}};
  };
  const std::vector<std::string> outputs = {"outputs", "output_states_1", "output_states_2"};
  const std::vector<float> zeros(64, 0.0f);
  auto runner = (*session)->runner(inputs_of(frame, 15, zeros, zeros), outputs);
  ASSERT_TRUE(runner) << runner.error().text;
  EXPECT_TRUE(runner->output_floats(0).empty()) << "no outputs before a run";

  auto first = (*session)->run(inputs_of(frame, 15, zeros, zeros), outputs);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(runner->run());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i]);
    const auto got = runner->output_floats(i);
    // Compared exactly, without a tolerance: the runner has to give the same floats as a plain run
    // on the same inputs.
    EXPECT_EQ(std::vector<float>(got.begin(), got.end()), std::vector<float>((*first)[i].floats().begin(),
                                                                             (*first)[i].floats().end()));
  }
  EXPECT_TRUE(runner->output_int64s(0).empty()) << "a float output has no int64 values";

  // The second step: another frame and token, the states handed back.
  for (float& v : frame) v = -v + 0.01f;
  // The runner has its own copy, so the new frame must be written into it. Inputs are addressed by
  // their position in the list the runner was made with: 0 is the frame, 1 the token, and 2, the
  // target length, stays as it was.
  std::copy(frame.begin(), frame.end(), runner->floats(0).begin());
  runner->int32s(1)[0] = 3;
  EXPECT_TRUE(runner->int32s(0).empty()) << "the frame holds floats";
  // The output index comes first, then the input index: output_states_1 is output 1 and goes to
  // input 3, output_states_2 is output 2 and goes to input 4. This has to happen between the two
  // runs, or the second step would start from the zero states again.
  ASSERT_TRUE(runner->feed_back(1, 3));
  ASSERT_TRUE(runner->feed_back(2, 4));
  const auto s1 = (*first)[1].floats();
  const auto s2 = (*first)[2].floats();
  // These states come from the first plain run and were found equal to the runner's, so both take
  // the second step from the same point.
  auto second = (*session)->run(inputs_of(frame, 3, {s1.begin(), s1.end()}, {s2.begin(), s2.end()}), outputs);
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_TRUE(runner->run());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i]);
    const auto got = runner->output_floats(i);
    EXPECT_EQ(std::vector<float>(got.begin(), got.end()), std::vector<float>((*second)[i].floats().begin(),
                                                                             (*second)[i].floats().end()));
  }
}

TEST_F(OnnxSessionTest, RunnerFailuresAreValues) {
  auto embedding = Session::open(dir / "wespeaker_en_voxceleb_resnet34.onnx");
  ASSERT_TRUE(embedding);
  const std::vector<std::string> embs = {"embs"};
  // The number of values is checked when the runner is made, the names only when it runs: this
  // call fails, while the one with an unknown name passes and its run fails.
  auto short_values = (*embedding)->runner({{"feats", Tensor::of_floats({1, 10, 80}, std::vector<float>(5))}}, embs);
  ASSERT_FALSE(short_values);
  EXPECT_EQ(short_values.error().text, "run: input feats has 5 values for a shape of 800");

  auto unknown = (*embedding)->runner({{"nope", floats({1, 10, 80})}}, embs);
  ASSERT_TRUE(unknown) << "the graph judges the names when it runs";
  auto ran = unknown->run();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().text.starts_with("run: ")) << ran.error().text;
  EXPECT_TRUE(unknown->output_floats(0).empty()) << "a failed run leaves no outputs";

  auto runner = (*embedding)->runner({{"feats", floats({1, 10, 80})}}, embs);
  ASSERT_TRUE(runner);
  // No run has filled the outputs yet, so there is nothing to copy.
  auto early = runner->feed_back(0, 0);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "feed back: embs is from no run");
  ASSERT_TRUE(runner->run());
  // A copy, not a view, so that the check after the refused calls can tell whether they wrote to
  // the input.
  const std::vector<float> before(runner->floats(0).begin(), runner->floats(0).end());
  struct Row {
    const char* name;
    std::size_t output;
    std::size_t input;
    std::string text;
  };
  // The runner has one input and one output, so index 1 is out of range on either side. The
  // embedding's 256 values cannot fill the 1 x 10 x 80 = 800 of feats, and a partial copy is
  // refused.
  for (const Row& row : {Row{"counts differ", 0, 0, "feed back: embs has 256 values where feats takes 800"},
                         Row{"no such output", 1, 0, "feed back: no such input or output"},
                         Row{"no such input", 0, 1, "feed back: no such input or output"}}) {
    SCOPED_TRACE(row.name);
    auto fed = runner->feed_back(row.output, row.input);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text, row.text);
  }
  EXPECT_EQ(std::vector<float>(runner->floats(0).begin(), runner->floats(0).end()), before) << "the input is kept";

  auto decoder = Session::open(dir / "parakeet/decoder_joint-model.int8.onnx");
  ASSERT_TRUE(decoder);
  auto steps = (*decoder)->runner({{"encoder_outputs", floats({1, 64, 1})},
                                   {"targets", Tensor::of_int32s({1, 1}, {15})},
                                   {"target_length", Tensor::of_int32s({1}, {1})},
                                   {"input_states_1", floats({2, 1, 32}, 0.0f)},
                                   {"input_states_2", floats({2, 1, 32}, 0.0f)}},
                                  {"outputs", "output_states_1"});
  ASSERT_TRUE(steps) << steps.error().text;
  ASSERT_TRUE(steps->run());
  // output_states_1 holds 64 floats and targets one int32, so type and count both differ. The
  // message is about the type, which is therefore judged before the count.
  auto typed = steps->feed_back(1, 1);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text, "feed back: output_states_1 does not hold the element type of targets");
}

// Whether the runtime library is in this process now (RTLD_NOLOAD loads nothing).
bool onnx_runtime_is_loaded() {
  // A successful dlopen adds a reference even with RTLD_NOLOAD, so the handle is closed again;
  // otherwise this check would itself keep the library loaded.
  void* handle = ::dlopen(runtime_library().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// The program does not load the runtime at its start: the first session does.
TEST_F(OnnxSessionTest, TheFirstSessionLoadsTheRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where no other case loaded it yet
  // The block runs in the child process, and its exit code tells which step failed: 1 for a
  // library loaded too early, 2 for no session, 3 for a session without the library. _Exit ends
  // the child at once, without destructors or exit handlers.
  EXPECT_EXIT(
      {
        if (onnx_runtime_is_loaded()) {
          std::fputs("the runtime was loaded before any session\n", stderr);
          std::_Exit(1);
        }
        auto session = Session::open(dir / "parakeet/nemo128.onnx");
        if (!session) {
          std::fprintf(stderr, "%s\n", session.error().text.c_str());
          std::_Exit(2);
        }
        if (!onnx_runtime_is_loaded()) {
          std::fputs("a session runs without the runtime library loaded\n", stderr);
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A runtime library that cannot be used is named, with what to do, and the build's own one loads.
TEST_F(OnnxSessionTest, AnUnusableRuntimeLibraryIsNamed) {
  const fs::path absent = fx::generated_dir() / "no-such-folder" / "libonnxruntime.so";
  const fs::path text = fx::generated_dir() / "not-a-library.so";
  std::ofstream(text, std::ios::binary) << "not a shared object";
  struct Row {
    fs::path file;
    std::string error;
  };
  // Three ways to fail: no file, a file that is not a library, and a real library without the
  // entry point OrtGetApiBase. For the text file the loader's own reason is not compared, but
  // every message must end with the command that builds the library.
  const std::vector<Row> rows = {
      {absent, "ONNX Runtime (libonnxruntime.so) could not be loaded: " + absent.string() +
                   ": cannot open shared object file: No such file or directory (run ./vx deps to build it)"},
      {text, "ONNX Runtime (libonnxruntime.so) could not be loaded: " + text.string()},
      {"libm.so.6", "ONNX Runtime (libonnxruntime.so): libm.so.6 has no OrtGetApiBase, so it is not ONNX Runtime "
                    "(run ./vx deps to build it)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.string());
    auto loaded = load_runtime_library(row.file);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text.starts_with(row.error)) << loaded.error().text;
    EXPECT_TRUE(loaded.error().text.ends_with("(run ./vx deps to build it)")) << loaded.error().text;
  }
  EXPECT_TRUE(runtime_library().is_absolute()) << runtime_library();
  // Comes after the failures to show that they do not stick: the right library still loads in the
  // same process.
  auto own = load_runtime_library(runtime_library());
  EXPECT_TRUE(own) << own.error().text;
}

TEST_F(OnnxSessionTest, ReportsTheRuntimeVersion) {
  auto version = runtime_version();
  ASSERT_TRUE(version) << version.error().text;
  // An exact match, so a change of the runtime's version has to be made here too.
  EXPECT_EQ(*version, "1.28.2");
}

}  // namespace
}  // namespace vorbellix::stt::local::onnx_session
