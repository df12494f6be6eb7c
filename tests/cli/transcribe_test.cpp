/*
 * Checks the WAV decoder and the transcribe command built on it. Recordings are written with
 * libsndfile into a temporary home, and the command runs against string streams, so its exit code,
 * output and error text can be compared directly. A scripted engine answers with a sentence built
 * from the sample count, which then passes through the text rules before it is printed. The
 * command reads its settings from the store, so a test has to configure a provider and place a
 * model before it can expect a transcript.
 */
#include "cli/transcribe.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "launcher/usage.hpp"
#include "fakes/refusing_stream.hpp"
#include "fakes/temp_home.hpp"
#include "models/integrity.hpp"
#include "models/registry.hpp"
#include "settings/store.hpp"
#include "stt/registry.hpp"
#include "core/json.hpp"

namespace vorbellix::cli {
namespace {

namespace fs = std::filesystem;

// Writes raw frames to a WAV file of the given sub-format.
fs::path write_wav(const fs::path& p, int format, int channels, int rate, const std::vector<double>& frames) {
  // In write mode sf_open takes the rate, channel count and format from this struct, so they are
  // set before the call.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  // sf_write_double counts single values, not frames, so stereo input needs an even count: four
  // doubles are two frames. An empty vector leaves a header with no audio behind it.
  if (!frames.empty()) sf_write_double(f, frames.data(), static_cast<sf_count_t>(frames.size()));
  sf_close(f);
  return p;
}

TEST(DecodeWav, Formats) {
  testing::TempHome home;
  struct Row {
    const char* name;
    int format;
    int channels;
    std::vector<double> in;  // as written, normalised
    std::vector<float> want;
  };
  // Stereo input is interleaved left then right: 0.5 and 0.0 average to 0.25, -0.5 and -0.5 to
  // -0.5, so four values in become two samples out.
  const Row rows[] = {
      {"16-bit stereo mixes to the mean", SF_FORMAT_PCM_16, 2, {0.5, 0.0, -0.5, -0.5}, {0.25f, -0.5f}},
      {"24-bit mono scaled by 2^-23", SF_FORMAT_PCM_24, 1, {0.25, -1.0}, {0.25f, -1.0f}},
      {"float mono unchanged", SF_FORMAT_FLOAT, 1, {0.1, 1.5}, {0.1f, 1.5f}},
      {"header only", SF_FORMAT_PCM_16, 1, {}, {}},
  };
  for (const auto& r : rows) {
    auto p = write_wav(home.root() / "a.wav", r.format, r.channels, 16000, r.in);
    auto got = decode_wav(p.string());
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(got->sample_rate, 16000u) << r.name;
    ASSERT_EQ(got->samples.size(), r.want.size()) << r.name;
    // The margin is wider than one 24-bit step (2^-23, about 1.2e-7) but far below one 16-bit step
    // (2^-15, about 3.1e-5), so a 16-bit sample that is off by one still fails.
    for (std::size_t i = 0; i < r.want.size(); ++i) EXPECT_NEAR(got->samples[i], r.want[i], 1e-6) << r.name;
  }
  // A 16-bit sample of 16384 on the left and 0 on the right is exactly 0.25.
  auto p = write_wav(home.root() / "b.wav", SF_FORMAT_PCM_16, 2, 8000, {16384.0 / 32768.0, 0.0});
  auto got = decode_wav(p.string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->samples.at(0), 0.25f);
  EXPECT_EQ(got->sample_rate, 8000u);
}

TEST(DecodeWav, HostileFilesAreRefusedBeforeTheyAreRead) {
  testing::TempHome home;
  const auto p = home.root() / "in.wav";
  struct Row {
    const char* name;
    // Called inside the loop rather than while the table is built, because the rows share one path
    // and would overwrite one another.
    std::function<void()> make;
    std::string error;  // empty: read
  };
  // At 1 Hz a frame lasts one second, so 600 and 601 frames sit on either side of the limit while
  // the files stay tiny.
  const Row rows[] = {
      {"600 seconds is the longest", [&] { write_wav(p, SF_FORMAT_PCM_16, 1, 1, std::vector<double>(600, 0.0)); }, ""},
      {"601 seconds", [&] { write_wav(p, SF_FORMAT_PCM_16, 1, 1, std::vector<double>(601, 0.0)); },
       "the recording is longer than 600 seconds, the longest the speech engines accept"},
      {"a sample rate past 192 kHz", [&] { write_wav(p, SF_FORMAT_PCM_16, 1, 384000, {0.0}); },
       "a sample rate of 384000 Hz is outside 1 to 192000 Hz"},
      {"a FIFO that no one writes", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // mkfifo and create_symlink fail on a path that exists. When the path is a link, remove
    // deletes the link and not its target.
    fs::remove(p);
    r.make();
    // A blocking open for reading waits on a FIFO until a writer comes, so the file type has to be
    // settled before such an open or this row would hang.
    const auto got = decode_wav(p.string());
    if (r.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
}

class FakeEngine : public stt::SttEngine {
 public:
  std::string id() const override { return "test.fake"; }
  std::string name() const override { return "Fake"; }
  stt::EngineCapabilities capabilities() const override { return {}; }
  std::expected<void, stt::SttError> check() override { return {}; }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip, const stt::TranscribeOptions&) override {
    // Because other rates are refused, the 8000 Hz recording in PrintsTextOrJson succeeds only if
    // the command converts the clip first.
    if (clip.sample_rate != 16000) return std::unexpected(stt::SttError::provider("bad rate"));
    stt::Transcript t;
    t.text = "hello from " + std::to_string(clip.samples.size()) + " samples";
    t.provider = id();
    t.language = "en";
    return t;
  }
};

struct Run {
  int code;
  std::string out, err;
};

class TranscribeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key must equal the name given to configure(), which is how the command finds this
    // engine.
    stt::register_provider(speech, "test.fake", [](const settings::Settings&) { return std::make_unique<FakeEngine>(); });
  }
  // `Run` alone names the test's own Run() here.
  struct Run run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = transcribe_file(speech, args, out, err);
    return {code, out.str(), err.str()};
  }
  void configure(const std::string& provider) {
    testing::write_text(home.app_dir() / "settings.json",
                        R"({"schema_version":31})");  // replaced below through the store
    // With the file gone, load_settings cannot read back what an earlier configure() call saved in
    // it.
    fs::remove(home.app_dir() / "settings.json");
    provider_ = provider;
    auto s = settings::store::load_settings();
    s.stt.active_provider = provider;
    // Matches the start of the file name that install_model() writes; change both together.
    s.stt.active_model = "whisper-base";
    s.audio.vad_enabled = false;  // the fixture's tone is not speech
    // transcribe_file is handed no settings, so the choice reaches it through the store.
    settings::store::save_settings(s);
  }
  // A stand-in for the model, remembered as checked so that its size does not set it aside.
  void install_model() {
    speech.checked->remember_checked(testing::write_text(home.app_dir() / "models" / "whisper-base-Q5_K_M.gguf", "x"));
  }
  testing::TempHome home;
  stt::SpeechEngines speech;
  std::string provider_;
};

TEST_F(TranscribeCommand, ArgumentRules) {
  const std::string usage_tail = std::string(launcher::kUsage) + "\n";
  // Exit code 2 marks a misuse of the arguments, and 1 a run that failed.
  auto none = run({"--json"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "vorbellix transcribe: no file given\n\n" + usage_tail);
  EXPECT_EQ(run({"--file"}).code, 2);
  // --file takes the next argument whatever it looks like; it must then exist.
  configure("test.fake");
  install_model();
  auto dash = run({"--file", "-x.wav"});
  EXPECT_EQ(dash.code, 1);
  // rfind with position 0 is a prefix test; the system's reason after the colon is left open.
  EXPECT_EQ(dash.err.rfind("vorbellix: could not read -x.wav: ", 0), 0u) << dash.err;
}

TEST_F(TranscribeCommand, ErrorsGoToTheRightStream) {
  configure("test.fake");
  auto wav = write_wav(home.root() / "s.wav", SF_FORMAT_PCM_16, 1, 16000, std::vector<double>(1600, 0.1));
  auto no_model = run({wav.string()});
  EXPECT_EQ(no_model.code, 1);
  EXPECT_EQ(no_model.err, "vorbellix: no speech model is downloaded\n");
  // With --json the error moves to standard output as an object, and the error stream stays empty.
  auto no_model_json = run({"--json", wav.string()});
  EXPECT_EQ(no_model_json.out, "{\"error\":\"no speech model is downloaded\"}\n");
  EXPECT_EQ(no_model_json.err, "");

  install_model();
  configure("cloud.nowhere");
  EXPECT_EQ(run({wav.string()}).err, "vorbellix: the configured speech provider is not available\n");

  configure("test.fake");
  // decode_wav accepts a header without samples, as the Formats table shows, so this refusal comes
  // from the command.
  auto empty = write_wav(home.root() / "e.wav", SF_FORMAT_PCM_16, 1, 16000, {});
  auto e = run({empty.string()});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "vorbellix: that file has no audio in it\n");
}

TEST_F(TranscribeCommand, PrintsTextOrJson) {
  configure("test.fake");
  install_model();
  auto wav = write_wav(home.root() / "s.wav", SF_FORMAT_PCM_16, 2, 8000, std::vector<double>(1600, 0.1));
  auto text = run({wav.string(), "ignored.wav"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out.substr(0, 11), "Hello from ") << "the rule passes capitalise the sentence";
  // The dictionary and rule passes run on the engine's text.
  auto s = settings::store::load_settings();
  // The next run picks this up without a restart, since the command loads the settings again.
  s.dictionary.replacements.push_back({"hello", "Greetings"});
  settings::store::save_settings(s);
  EXPECT_EQ(run({wav.string()}).out.substr(0, 15), "Greetings from ");
  EXPECT_EQ(text.err, "");
  auto json = run({wav.string(), "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = core::json::Json::parse(json.out);
  EXPECT_EQ(doc["language"], "en");
  EXPECT_EQ(doc["model"], "whisper-base");
  EXPECT_TRUE(doc["ms"].is_number_unsigned());
  // Compared as raw text because the parsed document would not show the order of the members.
  EXPECT_EQ(json.out.substr(0, 12), "{\"language\":");
}

// A transcript that standard output did not take (a full disk, a reader gone) is not a success.
TEST_F(TranscribeCommand, AResultThatCannotBeWrittenFails) {
  configure("test.fake");
  install_model();
  auto wav = write_wav(home.root() / "s.wav", SF_FORMAT_PCM_16, 1, 16000, std::vector<double>(1600, 0.1));
  for (const auto& args : {std::vector<std::string>{wav.string()}, {"--json", wav.string()}}) {
    testing::RefusingStream out;
    std::ostringstream err;
    EXPECT_EQ(transcribe_file(speech, args, out, err), 1) << args.front();
    // The message is plain text in both modes: a JSON error would have to go to the very stream
    // that refused the result.
    EXPECT_EQ(err.str(), "vorbellix: could not write to standard output\n") << args.front();
  }
}

}  // namespace
}  // namespace vorbellix::cli
