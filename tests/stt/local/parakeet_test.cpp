/*
 * Tests the Parakeet speech engine from its pure helpers up to whole transcriptions. Vocabulary
 * parsing, token joining, input padding and provider choice are checked as table rows; the ONNX
 * tests then run generated graphs through the engine or its recognizer, and one compares the
 * recognizer with a plain decoding loop written out here. For thread reuse, reloading and faults,
 * a probe recognizer is injected through the engine's loader callback, so each run leaves a record
 * without ONNX. The GGUF tests inject a scripted backend the same way. Tests on the ONNX fixture,
 * and on the runner fixture derived from it, are skipped in builds without the inference stack.
 */
#include "stt/internal/local/parakeet.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "fakes/scripted_gguf_backend.hpp"
#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"
#include "stt/internal/local/onnx_session.hpp"
#include "stt/local/dispatcher.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::stt::local {
namespace {

namespace fx = tests::fixtures;
namespace fs = std::filesystem;

constexpr float kBlank = 0.0f;

// Samples in 400-sample blocks whose first sample picks the token of the scripted graphs: v picks
// token v - 1, 0 the blank.
std::vector<float> blocks(std::initializer_list<float> values) {
  std::vector<float> samples;
  for (float v : values) {
    samples.push_back(v);
    // Pads the picking value to a full 400-sample block, so blocks({3, 4}) is 800 samples with
    // values at 0 and 400.
    samples.insert(samples.end(), 399, 0.0f);
  }
  return samples;
}

AudioClip clip_of(std::vector<float> samples) {
  AudioClip clip;
  // At 16 kHz a millisecond is 16 samples, so one 400-sample block gives 25 ms. The size has to be
  // read before the move on the next line takes the buffer away.
  clip.duration_ms = static_cast<std::uint32_t>(samples.size() / 16);
  clip.samples = std::move(samples);
  return clip;
}

// A failed fixture is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty path.
fs::path graphs(const char* folder) {
  auto dir = fx::onnx_models();
  EXPECT_TRUE(dir) << dir.error().text;
  return dir ? *dir / folder : fs::path();
}

TEST(ParakeetVocabulary, ParsesTokenAndIdLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
    // The index of the blank token, or nullopt when no accepted line names it. The row with the
    // blank at id 1048576 shows that a skipped line does not set it either.
    std::optional<std::size_t> blank;
  };
  // The id is the index into the token list, so "a 0, b 3" needs four entries with two empty ones
  // between. That is why huge ids must be skipped: the list would have to grow to hold them, and
  // for 2^64 - 1 the needed size, id + 1, would wrap to 0.
  const std::vector<Case> cases = {
      {"plain lines", "\u2581the 0\ns 1\n<blk> 2\n", {" the", "s", "<blk>"}, 2},
      {"CRLF endings and trailing white space", "a 0\r\nb 1  \r\n", {"a", "b"}, std::nullopt},
      {"a leading plus is allowed", "x +1\n", {"", "x"}, std::nullopt},
      {"lines without an id or with a bad id are skipped", "a\nb x\nc 1z\nd -1\ne 0\n", {"e"}, std::nullopt},
      {"a later line with the same id replaces an earlier one", "a 0\nb 0\n", {"b"}, std::nullopt},
      {"ids without a line stay empty", "a 0\nb 3\n", {"a", "", "", "b"}, std::nullopt},
      {"the last blank wins", "<blk> 0\n<blk> 1\n", {"<blk>", "<blk>"}, 1},
      {"pieces after the id are ignored", "a 0 extra\n", {"a"}, std::nullopt},
      {"no final line ending", "a 0\nb 1", {"a", "b"}, std::nullopt},
      {"empty file", "", {}, std::nullopt},
      {"an id of 2^64 - 1 is skipped", "a 0\nb 18446744073709551615\n", {"a"}, std::nullopt},
      {"an id of 2^20 is skipped", "a 0\n<blk> 1048576\n", {"a"}, std::nullopt},
      {"an id of four billion is skipped", "a 0\nb 4000000000\n", {"a"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = parakeet::parse_vocabulary(c.text);
    EXPECT_EQ(v.tokens, c.tokens);
    EXPECT_EQ(v.blank, c.blank);
  }
}

TEST(ParakeetText, JoinsTokensAndCleansSpaces) {
  parakeet::Vocabulary vocab;
  // Ids are positions in this list. Joining 0, 3, 3, 1 gives " the", two single spaces and " cat",
  // so three spaces in a row that must shrink to one and a leading one that must go. Id 7 starts
  // with a no-break space, which counts as white space but has to survive as it is.
  vocab.tokens = {" the", " cat", "s", " ", ".", " ,", " ще", "\u00a0x"};
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a leading space goes", {0, 1, 2}, "the cats"},
      {"runs of spaces shrink to one", {0, 3, 3, 1}, "the cat"},
      {"no space before punctuation", {1, 3, 4}, "cat."},
      {"a space before a comma goes", {1, 5, 0}, "cat, the"},
      {"Unicode words count as words", {1, 6}, "cat ще"},
      {"Unicode white space is white space", {1, 7}, "cat\u00a0x"},
      {"ids outside the vocabulary give nothing", {0, 99, -1, 1}, "the cat"},
      {"nothing emitted", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parakeet::tokens_to_text(vocab, c.ids), c.text);
  }
}

// The zeros go in front of the clip where its buffer has room for them (no copy of the clip), and
// into one exactly sized buffer where it has not.
TEST(ParakeetInput, LeadingZerosThenTheClip) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::size_t spare;  // room beyond the samples in the clip's buffer
    bool same_buffer;
  };
  const std::vector<Case> cases = {
      {"no room", 3, 0, false},
      {"room for all but one zero", 3, parakeet::kLeadingZeros - 1, false},
      {"room for the zeros", 3, parakeet::kLeadingZeros, true},
      {"an empty clip with room", 0, parakeet::kLeadingZeros + 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> clip;
    // The reserved capacity decides which path is taken: with 3 samples and room for kLeadingZeros
    // more, the padded input just fits the clip's own buffer; one element less forces a new one.
    clip.reserve(c.samples + c.spare);
    for (std::size_t i = 0; i < c.samples; ++i) clip.push_back(static_cast<float>(i + 1));
    // Taken before the move, because afterwards the address is the sole evidence of whether the
    // clip's storage was reused.
    const float* buffer = clip.data();
    const std::vector<float> input = inference_input(std::move(clip));
    std::vector<float> expected(parakeet::kLeadingZeros, 0.0f);
    for (std::size_t i = 0; i < c.samples; ++i) expected.push_back(static_cast<float>(i + 1));
    EXPECT_EQ(input, expected);
    EXPECT_EQ(input.data() == buffer, c.same_buffer);
    if (!c.same_buffer) {
      // A buffer that had grown step by step would usually keep slack; equal capacity and size
      // show it was allocated once at its final length.
      EXPECT_EQ(input.capacity(), expected.size());
    }
  }
}

TEST(ParakeetAccelerator, OnlyTheExactValuesAskForCoreMl) {
  // Matching is exact and case-sensitive, so "CoreML" and "gpu" fall to the CPU just as an unset
  // or empty value does. Where CoreML is chosen, CPU stays second in the list.
  const std::vector<std::pair<std::optional<std::string_view>, std::vector<std::string>>> rows = {
      {std::nullopt, {"CPU"}},        {"auto", {"CoreML", "CPU"}}, {"coreml", {"CoreML", "CPU"}},
      {"CoreML", {"CPU"}},            {"gpu", {"CPU"}},            {"", {"CPU"}},
  };
  for (const auto& [value, providers] : rows) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EXPECT_EQ(parakeet::execution_providers(value), providers);
  }
}

class ParakeetOnnx : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    // GTEST_SKIP returns from SetUp, and GoogleTest then does not run the test body.
    GTEST_SKIP() << "built without the local inference stack";
#endif
    // The variable belongs to the whole process, so a value set in the developer's shell would
    // otherwise reach the tests.
    unsetenv("VX_ORT_ACCELERATOR");
  }
};

TEST_F(ParakeetOnnx, NamesAndCapabilities) {
  // None of the model paths in this test need to exist: label, name and form come from the path
  // alone, before anything is loaded.
  ParakeetEngine onnx("/models/parakeet-tdt-0.6b-v3");
  EXPECT_TRUE(onnx.is_onnx());
  EXPECT_EQ(onnx.label(), "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(onnx.name(), "Parakeet TDT v3");
  EXPECT_EQ(onnx.id(), "local.parakeet");
  ParakeetEngine gguf("/models/custom.gguf");
  EXPECT_FALSE(gguf.is_onnx());
  EXPECT_EQ(gguf.label(), "custom");
  EXPECT_EQ(gguf.name(), "Parakeet (custom)");
  EXPECT_EQ(ParakeetEngine("/models/parakeet-ultra-Q8_0.gguf").name(), "Parakeet Ultra") << "named by the catalog";
  // Any path without the exact ".gguf" ending is treated as an ONNX folder, which is why an
  // upper-case extension lands here.
  EXPECT_TRUE(ParakeetEngine("/models/x.GGUF").is_onnx()) << "only a lower-case extension is GGUF";
  const auto caps = onnx.capabilities();
  EXPECT_EQ(caps.max_audio_seconds, 600u);
  EXPECT_TRUE(caps.runs_locally);
  // One true flag fails the whole expression. Since accepts_vocabulary is false, transcribe hands
  // the caller's words back as unhinted terms, which the greedy decoding test checks.
  EXPECT_FALSE(caps.accepts_language || caps.accepts_vocabulary || caps.supports_translation ||
               caps.reports_confidence || caps.requires_api_key);
}

TEST_F(ParakeetOnnx, RefusesBadRequestsBeforeLoading) {
  // The folder does not exist, so a request that got as far as loading would report a missing
  // model. Each other error in the table therefore shows a refusal made earlier.
  ParakeetEngine engine("/nonexistent/folder");
  struct Case {
    const char* name;
    AudioClip clip;
    TranscribeOptions options;
    SttError error;
  };
  const auto clip = [](std::uint32_t rate, std::uint32_t ms) {
    AudioClip c;
    c.sample_rate = rate;
    // The clips carry a duration but no samples, so the length limit is seen to work on
    // duration_ms.
    c.duration_ms = ms;
    return c;
  };
  TranscribeOptions translate;
  translate.translate = true;
  // The first row breaks two rules, 48 kHz and 700 s, and must report the rate, which fixes the
  // order of the checks. The length is compared in whole seconds: 600,999 ms counts as 600 and
  // passes, while 601,000 ms counts as 601 and is refused.
  const std::vector<Case> cases = {
      {"a 48 kHz clip, even a long one", clip(48000, 700000), {},
       SttError::provider("expected 16000 Hz audio, got 48000")},
      {"601,000 ms", clip(16000, 601000), {}, SttError::audio_too_long(601, 600)},
      {"translation", clip(16000, 1000), translate,
       SttError::provider("Parakeet cannot translate to English — Whisper can, and is the provider to switch to")},
      {"600,999 ms passes the length check and finds no model", clip(16000, 600999), {},
       SttError::model_missing("parakeet-tdt-0.6b-v3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine.transcribe(c.clip, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.error.kind);
    EXPECT_EQ(r.error().message(), c.error.message());
  }
}

TEST_F(ParakeetOnnx, MissingFilesAndABrokenVocabulary) {
  testing::TempHome home;
  const fs::path folder = home.root() / "parakeet";
  fs::create_directories(folder);
  // All the needed files except vocab.txt are copied, so the later failures can come from the
  // vocabulary alone.
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx"}) {
    fs::copy_file(graphs("parakeet") / f, folder / f);
  }
  ParakeetEngine engine(folder);
  // The message names the model and not the folder, which is called "parakeet" here: an ONNX
  // engine reports a fixed model id. The path of the missing file appears just in the log.
  auto checked = engine.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "model parakeet-tdt-0.6b-v3 is not downloaded");
  {
    core::log::Capture cap;
    auto loaded = engine.load_model();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, SttError::Kind::ModelMissing);
    EXPECT_TRUE(cap.contains(core::log::Level::Warn, "parakeet is missing " + (folder / "vocab.txt").string()));
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the engine looks at it.
  std::ofstream(folder / "vocab.txt") << "a 0\nb 1\n";
  // check passes although the vocabulary lacks its blank token, because it does not look into the
  // file; the load that follows is what finds the fault.
  EXPECT_TRUE(engine.check());
  auto loaded = engine.load_model();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "provider error: could not load Parakeet: Missing <blk> token in vocabulary");
  EXPECT_EQ(engine.probe(), SlotState::Empty) << "a failed load leaves the slot empty";
}

TEST_F(ParakeetOnnx, AVocabularyThatIsNoRegularFileIsRefusedWithoutReadingIt) {
  struct Row {
    const char* name;
    // The ASSERT inside one of these callbacks leaves just the callback, not the test that calls
    // it.
    std::function<void(const fs::path&)> place;
    std::string detail;
  };
  // Opening a FIFO for reading waits for a writer, and /dev/zero has no end of file. If the type
  // check were lost or moved behind the open, this test would hang or eat memory instead of
  // failing with a message.
  const std::vector<Row> rows = {
      {"a FIFO, which would block the open", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero, which never ends", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempHome home;
    const fs::path folder = home.root() / "parakeet";
    fs::create_directories(folder);
    for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx"})
      fs::copy_file(graphs("parakeet") / f, folder / f);
    row.place(folder / "vocab.txt");
    // The loader is called directly rather than through the engine, so the error text comes
    // without the "provider error" prefix the engine adds.
    auto loaded = parakeet::load_onnx_recognizer(folder, {});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "could not read " + (folder / "vocab.txt").string() + ": " + row.detail);
  }
}

TEST_F(ParakeetOnnx, DecodesGreedilyOverTheScriptedGraphs) {
  struct Case {
    const char* name;
    const char* folder;
    std::vector<float> samples;
    std::string text;
  };
  // In the first row the blocks 3, 4, 0, 5, 8 pick tokens 2, 3, the blank, 4 and 7, which join to
  // "cats sat.". The value 1.5 lies halfway between the picks for tokens 0 and 1, so both score
  // the same and token 1 must win. In the looping graphs no blank follows a token, so each of the
  // two frames emits its token ten times before the cap moves decoding on.
  const std::vector<Case> cases = {
      {"one token per frame, blanks between", "parakeet-scripted", blocks({3, 4, kBlank, 5, 8}), "cats sat."},
      {"a blank frame emits nothing", "parakeet-scripted", blocks({kBlank, kBlank}), ""},
      {"the empty clip still runs on the leading zeros", "parakeet-scripted", {}, ""},
      {"on equal scores the later token wins", "parakeet-scripted", blocks({1.5f}), "a"},
      {"a token that keeps winning is capped at ten per frame", "parakeet-looping", blocks({4, 3}),
       "ssssssssss cat cat cat cat cat cat cat cat cat cat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParakeetEngine engine(graphs(c.folder));
    TranscribeOptions options;
    // This engine takes no vocabulary hints; the words are passed so that the test can see them
    // come back in unhinted_terms.
    options.vocabulary = {"Kubernetes", "Figma"};
    auto t = engine.transcribe(clip_of(c.samples), options);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->text, c.text);
    EXPECT_EQ(t->provider, "local.parakeet");
    EXPECT_EQ(t->model, "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(t->unhinted_terms, options.vocabulary);
    EXPECT_EQ(t->language, std::nullopt);
    EXPECT_EQ(t->confidence, std::nullopt);
  }
}

TEST_F(ParakeetOnnx, TheRandomGraphsRunEndToEnd) {
  ParakeetEngine engine(graphs("parakeet"));
  core::log::Capture cap;
  // One second of a constant low signal. The graphs hold random weights, so the text itself is not
  // checked, just that features, encoder and decoder fit together.
  auto t = engine.transcribe(clip_of(std::vector<float>(16000, 0.01f)), {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(engine.probe(), SlotState::Loaded);
  bool logged = false;
  for (const auto& r : cap.of("vorbellix_lib::stt::local::parakeet"))
    logged |= r.message.starts_with("parakeet loaded in ") && r.message.ends_with(" ms");
  EXPECT_TRUE(logged);
}

// The greedy loop on plain runs, tensors built anew for every step: what the recognizer must emit.
std::string plain_greedy_text(const fs::path& folder, const std::vector<float>& input) {
  namespace os = onnx_session;
  // Zero leaves a thread count to the runtime. The recognizer under test is compared both with its
  // default count and with one thread, so its text must not depend on this setting.
  os::SessionOptions options;
  options.intra_op_threads = 0;
  options.inter_op_threads = 0;
  options.graph_optimization_level = 3;
  options.parallel_execution = true;
  auto features = os::Session::open(folder / "nemo128.onnx", options);
  auto encoder = os::Session::open(folder / "encoder-model.int8.onnx", options);
  auto decoder = os::Session::open(folder / "decoder_joint-model.int8.onnx", options);
  // A function returning a string cannot use ASSERT, so each failed step is recorded and then
  // answered with a bracketed text that will not match the recognizer's result.
  EXPECT_TRUE(features && encoder && decoder);
  if (!features || !encoder || !decoder) return "(no sessions)";
  const auto n = static_cast<std::int64_t>(input.size());
  auto feats = (*features)->run(std::vector<os::NamedTensor>{{"waveforms", os::Tensor::of_floats({1, n}, input)},
                                                             {"waveforms_lens", os::Tensor::of_int64s({1}, {n})}},
                                std::vector<std::string>{"features", "features_lens"});
  EXPECT_TRUE(feats);
  if (!feats) return "(no features)";
  auto enc = (*encoder)->run(std::vector<os::NamedTensor>{{"audio_signal", (*feats)[0]}, {"length", (*feats)[1]}},
                             std::vector<std::string>{"outputs", "encoded_lengths"});
  EXPECT_TRUE(enc);
  if (!enc) return "(no frames)";
  const auto dims = (*enc)[0].shape[1];
  const auto total = static_cast<std::size_t>((*enc)[0].shape[2]);
  // The encoder reports how many of its frames are valid. The smaller of that and the tensor's own
  // frame count bounds the loop, so no read goes past the tensor.
  const auto length = std::min(total, static_cast<std::size_t>((*enc)[1].int64s()[0]));
  const auto frames = (*enc)[0].floats();
  auto text = core::fs::read_file(folder / "vocab.txt");
  const auto vocab = parakeet::parse_vocabulary(*text);
  const auto blank = static_cast<std::int32_t>(*vocab.blank);
  // 64 floats fill the {2, 1, 32} state tensors passed below. Decoding starts from zero states
  // with the blank as the previous token.
  std::vector<float> s1(64, 0.0f);
  std::vector<float> s2(64, 0.0f);
  std::int32_t last = blank;
  std::vector<std::int64_t> emitted;
  int on_frame = 0;
  // The loop header does not advance t. A frame is left on a blank or when the token cap is
  // reached; otherwise the same frame is decoded again with the new states.
  for (std::size_t t = 0; t < length;) {
    std::vector<float> frame(static_cast<std::size_t>(dims));
    // The encoder output is laid out as {1, dims, frames}, so the values of one frame lie total
    // elements apart: with total 5, value 2 of frame 1 is at 2 * 5 + 1 = 11. The stride must be
    // total and not length, which may be smaller.
    for (std::size_t d = 0; d < frame.size(); ++d) frame[d] = frames[d * total + t];
    auto out = (*decoder)->run(
        std::vector<os::NamedTensor>{{"encoder_outputs", os::Tensor::of_floats({1, dims, 1}, std::move(frame))},
                                     {"targets", os::Tensor::of_int32s({1, 1}, {last})},
                                     {"target_length", os::Tensor::of_int32s({1}, {1})},
                                     {"input_states_1", os::Tensor::of_floats({2, 1, 32}, s1)},
                                     {"input_states_2", os::Tensor::of_floats({2, 1, 32}, s2)}},
        std::vector<std::string>{"outputs", "output_states_1", "output_states_2"});
    EXPECT_TRUE(out);
    if (!out) return "(no scores)";
    const auto scores = (*out)[0].floats();
    std::size_t best = 0;
    // The search ends at the vocabulary size, so scores behind the last token take no part. Using
    // >= lets the later of two equal scores win, the same rule the scripted graphs check.
    for (std::size_t i = 1; i < vocab.tokens.size(); ++i) {
      if (scores[i] >= scores[best]) best = i;
    }
    // A blank moves to the next frame and leaves last, s1 and s2 as they were; the decoder's new
    // states are kept only when a token is emitted.
    if (static_cast<std::int32_t>(best) == blank) {
      ++t;
      on_frame = 0;
      continue;
    }
    emitted.push_back(static_cast<std::int64_t>(best));
    last = static_cast<std::int32_t>(best);
    // The states are copied because out, which owns them, is gone at the end of this pass.
    s1.assign((*out)[1].floats().begin(), (*out)[1].floats().end());
    s2.assign((*out)[2].floats().begin(), (*out)[2].floats().end());
    // Without this cap a token that wins again and again on one frame would keep the loop from
    // ending.
    if (++on_frame == parakeet::kMaxTokensPerFrame) {
      ++t;
      on_frame = 0;
    }
  }
  return parakeet::tokens_to_text(vocab, emitted);
}

TEST_F(ParakeetOnnx, TheRandomGraphsGiveWhatAPlainLoopGives) {
  const fs::path folder = graphs("parakeet");
  struct Loaded {
    const char* name;
    core::Result<std::shared_ptr<parakeet::Recognizer>> recognizer;
  };
  std::vector<Loaded> loaded;
  loaded.push_back({"the runtime's own thread count", parakeet::load_onnx_recognizer(folder, {})});
  // With one thread the runtime may split the work differently, yet the text has to equal that of
  // the plain loop as well.
  loaded.push_back({"one thread within a node", parakeet::load_onnx_recognizer_on_threads(folder, {}, 1)});
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  // recognize is called without the engine here, so the test must put the leading zeros in front
  // itself. The signal behind them is 48,000 samples.
  std::vector<float> tones(parakeet::kLeadingZeros + 3 * 16000, 0.0f);
  std::uint32_t seed = 7;
  for (std::size_t i = parakeet::kLeadingZeros; i < tones.size(); ++i) {
    // The fixed seed and the defined wrap-around of unsigned arithmetic give the same noise on
    // each run and platform.
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, so the noise lies in [-0.5, 0.5).
    // With the factors below, a sample stays within about 0.4 of zero.
    const float noise = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    const auto x = static_cast<float>(i);
    tones[i] = 0.3f * std::sin(x * 0.031f) * std::sin(x * 0.0007f) + 0.2f * noise;
  }
  const std::vector<Case> cases = {
      {"three seconds of tones and noise", tones},
      {"the leading zeros alone", std::vector<float>(parakeet::kLeadingZeros, 0.0f)},
  };
  for (const Loaded& l : loaded) {
    SCOPED_TRACE(l.name);
    const auto& recognizer = l.recognizer;
    ASSERT_TRUE(recognizer) << recognizer.error().text;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = (*recognizer)->recognize(c.samples);
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front(), plain_greedy_text(folder, c.samples));
    }
    EXPECT_FALSE((*recognizer)->recognize(tones)->front().empty()) << "the case decodes tokens, or it shows nothing";
  }
}

// A number per thread, new for every thread started (thread ids are reused once a thread is joined).
std::atomic<int> g_thread_serial{0};
int thread_serial() {
  // The initializer runs once per thread, on its first call; later calls from that thread return
  // the same number. The atomic increment keeps two threads from getting equal ones.
  thread_local const int serial = ++g_thread_serial;
  return serial;
}

// A model without ONNX that records where and how often it runs, and faults on a marked input.
class ProbeRecognizer final : public parakeet::Recognizer {
 public:
  core::Result<std::vector<std::string>> recognize(std::vector<float> input) override {
    runs.fetch_add(1);
    {
      // Runs happen on an inference thread while the test holds the object, so the lists are
      // guarded. They are filled before the fault below, so a faulted run is recorded too.
      std::lock_guard<std::mutex> l(mutex);
      threads.push_back(thread_serial());
      lengths.push_back(input.size());
    }
    // The marker is the first sample of the clip, right behind the zeros. The size test has to
    // come first, since an empty clip leaves nothing at that index.
    if (input.size() > parakeet::kLeadingZeros && input[parakeet::kLeadingZeros] == 13.0f) {
      throw std::runtime_error("a fault inside the job");
    }
    if (input.size() > parakeet::kLeadingZeros && input[parakeet::kLeadingZeros] == 7.0f) {
      return std::vector<std::string>{};
    }
    // The spaces around the text let the tests tell the runner's raw answer from the engine's
    // trimmed "heard".
    return std::vector<std::string>{"  heard  "};
  }
  std::atomic<int> runs{0};
  std::mutex mutex;
  std::vector<int> threads;
  std::vector<std::size_t> lengths;
};

class ParakeetRunnerTest : public ParakeetOnnx {
 protected:
  void SetUp() override {
    // A skip in the base SetUp returns from that function alone, so the lines below still run; the
    // test body does not.
    ParakeetOnnx::SetUp();
    folder_ = home_.root() / "parakeet";
    fs::create_directories(folder_);
    for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
      // The content does not matter because the injected loader does not read it; the files have
      // to exist for the engine to see a complete model.
      std::ofstream(folder_ / f) << "x";
    }
  }
  // The callback captures this, so the engine must not outlive the fixture. Each load counts in
  // loads_ and puts a fresh probe into recognizer_, whose records therefore start empty after
  // every load.
  std::shared_ptr<ParakeetEngine> engine() {
    return std::make_shared<ParakeetEngine>(
        folder_, [this](const fs::path&, const std::vector<std::string>&) -> core::Result<std::shared_ptr<parakeet::Recognizer>> {
          ++loads_;
          recognizer_ = std::make_shared<ProbeRecognizer>();
          return std::shared_ptr<parakeet::Recognizer>(recognizer_);
        });
  }
  testing::TempHome home_;
  fs::path folder_;
  int loads_ = 0;
  std::shared_ptr<ProbeRecognizer> recognizer_;
};

// A thread that has spent its budget stays while memory is plentiful (a new thread's first run costs
// about twice a warm one); after memory pressure the next transcription replaces it first.
TEST_F(ParakeetRunnerTest, TheInferenceThreadIsReplacedUnderMemoryPressureOnceItsBudgetIsSpent) {
  auto e = engine();
  const auto seconds = [](int s) { return clip_of(std::vector<float>(static_cast<std::size_t>(s) * 16000, 0.1f)); };
  e->note_memory_pressure();
  ASSERT_TRUE(e->transcribe(seconds(40), {}));
  // The counter takes the clip's own 40 * 16,000 samples and leaves out the leading zeros.
  EXPECT_EQ(e->samples_since_start(), 640'000u);
  ASSERT_TRUE(e->transcribe(seconds(30), {}));
  EXPECT_EQ(e->samples_since_start(), 1'120'000u) << "640,000 samples are below the budget: same thread";
  ASSERT_EQ(recognizer_->threads.size(), 2u);
  EXPECT_EQ(recognizer_->threads[0], recognizer_->threads[1]) << "pressure alone replaces no thread";
  // A second engine starts with a new thread and a count of zero, and its first load replaces the
  // probe, so the thread indices below start at 0 again.
  e = engine();
  ASSERT_TRUE(e->transcribe(seconds(40), {}));
  ASSERT_TRUE(e->transcribe(seconds(30), {}));
  // 40 s, 30 s and 2 s add up to 1,152,000 samples, which is past the budget, but no pressure has
  // been noted on this engine.
  ASSERT_TRUE(e->transcribe(seconds(2), {}));
  EXPECT_EQ(e->samples_since_start(), 1'152'000u) << "spent, but without memory pressure the thread stays";
  e->note_memory_pressure();
  ASSERT_TRUE(e->transcribe(seconds(2), {}));
  // The count restarts with the clip that caused the change: 2 * 16,000. Had the thread been
  // replaced after the job, the sum would have been 1,184,000 or zero.
  EXPECT_EQ(e->samples_since_start(), 32'000u) << "after memory pressure the transcription replaced the thread first";
  ASSERT_EQ(recognizer_->threads.size(), 4u);
  EXPECT_EQ(recognizer_->threads[0], recognizer_->threads[1]);
  EXPECT_EQ(recognizer_->threads[1], recognizer_->threads[2]);
  EXPECT_NE(recognizer_->threads[2], recognizer_->threads[3]);
  EXPECT_NE(recognizer_->threads[0], thread_serial()) << "jobs run on the inference thread";
  // The recognizer gets the zeros as well, unlike the sample counter.
  EXPECT_EQ(recognizer_->lengths[3], 32'000u + parakeet::kLeadingZeros);
  ASSERT_TRUE(e->transcribe(seconds(2), {}));
  EXPECT_EQ(recognizer_->threads[4], recognizer_->threads[3]) << "the pressure was spent on one replacement";
  // One load for each of the two engines; the fresh thread worked with the model already there.
  EXPECT_EQ(loads_, 2) << "the loaded model stays across a thread change";

  // Unloading ends the inference thread along with the model and resets the count, and the engine
  // stays usable.
  e->unload();
  EXPECT_EQ(e->inference_thread(), std::nullopt);
  EXPECT_EQ(e->samples_since_start(), 0u);
  EXPECT_EQ(e->probe(), SlotState::Empty);
  auto again = e->transcribe(seconds(1), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "heard");
  EXPECT_EQ(loads_, 3) << "the next use after an unload loads again";
}

TEST_F(ParakeetRunnerTest, ANoResultAnswerIsAnError) {
  auto e = engine();
  // The marker 7 makes the probe succeed with an empty list, which must not pass for an empty
  // transcription.
  auto r = e->transcribe(clip_of(blocks({7})), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "provider error: parakeet failed: inference error: No transcription result returned");
}

TEST_F(ParakeetRunnerTest, AFaultIsCarriedBackAndTheDispatcherReplacesThePoisonedValue) {
  auto engines = std::make_shared<LocalEngines>();
  // The test keeps its own pointer to the engine it puts into the cache slot, so it can still
  // question the old value after the dispatcher has dropped it.
  auto e = engine();
  **engines->cache.slot(Family::Parakeet).lock() = e;
  LocalDispatcher dispatcher(engines, e);
  ASSERT_TRUE(dispatcher.transcribe(clip_of(blocks({1})), {}));
  const auto worker = e->inference_thread();

  // The probe throws on the inference thread. The exception has to be caught there, since one that
  // leaves a thread function ends the process, and it returns to the caller as an ordinary error.
  auto faulted = dispatcher.transcribe(clip_of(blocks({13})), {});
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().message(), "provider error: parakeet failed: a fault inside the job");
  EXPECT_TRUE(e->poisoned());
  auto direct = e->transcribe(clip_of(blocks({1})), {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "provider error: parakeet model lock poisoned")
      << "the faulted value itself stays unusable";

  const auto fresh = loaded_engine(engines->cache, Family::Parakeet);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), e.get()) << "the poisoned value left its slot";
  auto next = dispatcher.transcribe(clip_of(blocks({1})), {});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->text, "heard");
  // loads_ is counted by the fixture's callback, so the replacement engine was built with the same
  // loader as the old one.
  EXPECT_EQ(loads_, 2) << "the next use loaded the model again";
  EXPECT_TRUE(worker.has_value());
}

TEST(ParakeetRunner, AJobRefusedByAnEndedThreadRunsOnAOneOffThreadAndTheOldOneIsJoined) {
  auto recognizer = std::make_shared<ProbeRecognizer>();
  auto slot = std::make_shared<OnnxModelSlot>("parakeet model", std::shared_ptr<parakeet::Recognizer>(recognizer));
  // A worker whose channel was closed: its thread has left (or is leaving) its loop.
  auto jobs = std::make_shared<JobChannel>();
  // The thread's closure holds a second reference, so the count is 2 until the thread has finished
  // and drops back to 1 once it is joined.
  auto ended = std::make_shared<int>(0);
  ParakeetRunner runner;
  runner.worker = InferenceWorker{jobs, std::jthread([jobs, ended] {
                                    while (jobs->receive()) {
                                    }
                                    jobs->receiver_gone();
                                  })};
  // Closing the channel before the job is handed over makes the runner's send fail, which is the
  // path under test.
  jobs->close();
  InferenceJob job;
  job.label = "parakeet";
  job.input = inference_input(std::vector<float>(16000, 0.1f));
  job.model = slot;
  auto text = run_on_inference_thread(runner, std::move(job));
  ASSERT_TRUE(text) << text.error().message();
  // The runner returns the recognizer's text untouched; trimming is left to the engine.
  EXPECT_EQ(*text, "  heard  ");
  // The dead worker must leave the runner, or the next job would be sent to the same closed
  // channel.
  EXPECT_FALSE(runner.worker.has_value());
  EXPECT_EQ(ended.use_count(), 1) << "the ended thread was joined, not let go";
  ASSERT_EQ(recognizer->threads.size(), 1u);
  EXPECT_NE(recognizer->threads[0], thread_serial());
}

TEST(ParakeetGguf, RunsTheSessionOnTheCallingThreadWithDefaultParameters) {
  testing::TempHome home;
  const fs::path file = home.root() / "parakeet-custom.gguf";
  // The backend is scripted, so the file just has to exist.
  testing::write_text(file, "gguf");
  auto backend = std::make_shared<testing::ScriptedGgufBackend>();
  ParakeetEngine engine(file, {}, backend);
  auto t = engine.transcribe(clip_of(std::vector<float>(1600, 0.0f)), {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->text, "spoken text");
  EXPECT_EQ(t->model, "parakeet-custom");
  EXPECT_EQ(backend->samples, std::vector<std::size_t>{1600}) << "no leading zeros for the GGUF form";
  EXPECT_EQ(backend->params[0].timestamp_mode, 1);
  EXPECT_EQ(engine.probe(), SlotState::Loaded);

  // A failure that carries a partial run is turned into a success with a warning, whereas the
  // later one without a partial run becomes an error.
  backend->answer = std::unexpected(RunFailure{std::string(kOutputRepetition), RawRun{"partial", {}, {}}});
  core::log::Capture cap;
  auto partial = engine.transcribe(clip_of({}), {});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->text, "partial");
  EXPECT_TRUE(cap.contains(core::log::Level::Warn, "parakeet stopped early, keeping the partial text: " +
                                                       std::string(kOutputRepetition)));
  backend->answer = std::unexpected(RunFailure{"decode error", std::nullopt});
  auto failed = engine.transcribe(clip_of({}), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "provider error: parakeet failed: decode error");
  engine.unload();
  EXPECT_EQ(engine.probe(), SlotState::Empty);
  // Three transcriptions shared one load, so a failed run does not throw the model away.
  EXPECT_EQ(backend->loads, 1);
}

TEST(ParakeetGguf, LoadFailures) {
  testing::TempHome home;
  const fs::path file = home.root() / "model.gguf";
  struct Case {
    const char* name;
    bool exists;
    bool fail_load;
    bool fail_open;
    std::string message;
  };
  // A GGUF model is named after its file, hence "model model" in the first message. The load and
  // session rows fail at different stages and keep separate texts.
  const std::vector<Case> cases = {
      {"missing file", false, false, false, "model model is not downloaded"},
      {"load fails", true, true, false, "provider error: could not load model: load " + file.string() + ": bad magic"},
      {"session fails", true, false, true, "provider error: could not open a session: session init: out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier row wrote, so that c.exists alone decides; removing a file that is
    // not there is no error.
    fs::remove(file);
    if (c.exists) testing::write_text(file, "gguf");
    auto backend = std::make_shared<testing::ScriptedGgufBackend>();
    backend->fail_load = c.fail_load;
    backend->fail_open = c.fail_open;
    ParakeetEngine engine(file, {}, backend);
    auto r = engine.transcribe(clip_of({}), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  testing::write_text(file, "gguf");
  // No backend is given, so the build's own answer is tested. The file is written first because a
  // missing one would be reported instead.
  auto r = ParakeetEngine(file).transcribe(clip_of({}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "provider error: could not load model: GGUF Parakeet models are not supported by this build");
}

}  // namespace
}  // namespace vorbellix::stt::local
