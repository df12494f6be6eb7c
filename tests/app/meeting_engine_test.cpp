// The speech a recording meeting transcribes with, as the application chooses it from the speech
// settings and the models folder, and the warm-up of its engines.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/internal/meeting_services.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"
#include "meeting/live/live.hpp"
#include "models/integrity.hpp"
#include "models/registry.hpp"
#include "stt/local/dispatcher.hpp"
#include "stt/local/whisper.hpp"

namespace vorbellix::app {
namespace {

namespace fx = tests::fixtures;
namespace ms = meeting::session;
namespace ml = meeting::live;

// Gives each test its own temporary home, log capture and headless shell. The members are built in
// declaration order, so the home exists before the shell and outlives it.
class MeetingEngineChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log level is shared by the whole process, so it is saved here and put back in TearDown.
    // Info is set so that the lines logged() searches for are not dropped by a stricter level.
    level_ = core::log::level();
    core::log::set_level(core::log::Level::Info);
  }
  void TearDown() override { core::log::set_level(level_); }

  // The generated model stands in the models folder under a catalog name, as a download would.
  void install_whisper() {
    // ASSERT macros work only in functions that return void, which is why this helper reports
    // through gtest instead of returning a result.
    auto model = fx::short_whisper_model();
    ASSERT_TRUE(model) << model.error().text;
    const auto* entry = models::registry::find_model("whisper-small");
    ASSERT_NE(entry, nullptr);
    const auto paths = models::registry::model_dir(*entry);
    ASSERT_FALSE(paths.empty());
    // copy_file does not create missing folders, so the parent has to exist first.
    std::filesystem::create_directories(paths.front().parent_path());
    std::filesystem::copy_file(*model, paths.front(), std::filesystem::copy_options::overwrite_existing);
    // Comes after the copy, so that the record concerns the file now standing at that path.
    models::integrity::Record().remember_checked(paths.front());
  }
  std::shared_ptr<AppState> state(const settings::Settings& s) {
    auto st = std::make_shared<AppState>(s);
    // EXPECT and not ASSERT, because the function returns a value.
    EXPECT_TRUE(manage_state(*shell_, st));
    return st;
  }
  // One decoding thread: ggml's spinning workers make a machine with fewer free cores than threads
  // measure its load instead.
  static void one_decoding_thread(stt::SttEngine* engine) {
    // Unwraps two layers: the engine must be a dispatcher, and the dispatcher's inner engine must
    // be Whisper. A null or different engine fails the assertion instead of being dereferenced.
    // Call it before warming or decoding, so that the setting is in place for that work.
    auto* dispatcher = dynamic_cast<stt::local::LocalDispatcher*>(engine);
    ASSERT_NE(dispatcher, nullptr);
    auto whisper = std::dynamic_pointer_cast<stt::local::WhisperEngine>(dispatcher->engine());
    ASSERT_TRUE(whisper);
    whisper->set_threads(1);
  }
  // Matches only the start of a message, since the rest can vary, as with whatever follows
  // "meeting engines loaded in ". It looks through the records captured since the fixture was
  // built.
  bool logged(std::string_view prefix) {
    for (const auto& r : logs_.records())
      if (r.message.starts_with(prefix)) return true;
    return false;
  }

  vorbellix::testing::TempHome home_;
  core::log::Level level_ = core::log::Level::Info;
  core::log::Capture logs_;
  std::shared_ptr<platform::headless::HeadlessShell> shell_ = vorbellix::testing::headless_shell();
};

// install_whisper is not called here, so the settings name a catalog model that the fresh home
// does not contain.
TEST_F(MeetingEngineChoice, WithoutADownloadedModelTheMeetingHasNoEngineAndSaysWhy) {
  settings::Settings s;
  s.stt.active_provider = "local.whisper";
  s.stt.active_model = "whisper-small";
  auto st = state(s);
  const auto chosen = meeting_services(*shell_, st).effects->choose_engine(*shell_, s);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "No speech model is downloaded");
}

TEST_F(MeetingEngineChoice, TheNamedWhisperModelIsOneEngineThatDecodesALine) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  // Skipping returns from the test, so the rest is still compiled in such a build but does not
  // run.
  GTEST_SKIP() << "built without the local inference stack";
#endif
  // The model has to be in place before the engine is chosen, as the choice depends on what is
  // downloaded.
  install_whisper();
  settings::Settings s;
  s.stt.active_provider = "local.whisper";
  s.stt.active_model = "whisper-small";
  s.stt.language = "en";
  auto st = state(s);
  const auto chosen = meeting_services(*shell_, st).effects->choose_engine(*shell_, s);
  ASSERT_TRUE(chosen) << chosen.error();
  auto engine = std::dynamic_pointer_cast<ml::SpeechMeetingEngine>(*chosen);
  ASSERT_TRUE(engine && engine->speech);
  // A named provider gives the Fixed alternative, with one engine for every line; the automatic
  // provider in the next test gives Routed.
  ASSERT_TRUE(std::holds_alternative<ml::Fixed>(*engine->speech));
  one_decoding_thread(std::get<ml::Fixed>(*engine->speech).engine.get());

  ml::warm_meeting_engines(*engine->speech);
  EXPECT_TRUE(logged("meeting engines loaded in "));

  // A finished stretch through the live decoder, the way the pipeline hands it over.
  auto samples = fx::speech_f32("meeting-engine-line", "We will ship the release on Friday morning.");
  if (!samples) GTEST_SKIP() << "espeak-ng or sox could not make the speech: " << samples.error().text;
  ml::DecodeRequest req;
  req.audio.samples = fx::read_f32(*samples);
  req.audio.start_ms = 0;
  // Sixteen samples make one millisecond, so 32000 samples end at 2000 ms.
  req.audio.end_ms = static_cast<std::int64_t>(req.audio.samples.size() / 16);
  ml::LanguageStats stats;
  // The request holds only a pointer, so stats has to outlive the decode.
  req.stats = &stats;
  std::optional<ml::LineOutcome> got;
  ml::speech_decoder(engine->speech, std::string("en"))(req, [&](ml::LineOutcome o) { got = std::move(o); });
  // Two layers are checked: the outer optional shows that the callback ran before the call
  // returned, and the inner result shows that the decode succeeded. The recognised words are not
  // compared, only the language.
  ASSERT_TRUE(got) << "a local decode answers on the calling thread";
  ASSERT_TRUE(*got) << got->error();
  EXPECT_EQ(stats.last_language, "en");
}

TEST_F(MeetingEngineChoice, TheAutomaticProviderRoutesAmongTheLocalEnginesByLanguage) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  GTEST_SKIP() << "built without the local inference stack";
#endif
  install_whisper();
  settings::Settings s;
  s.stt.active_provider = "local.auto";
  s.stt.languages = {"en", "de"};
  auto st = state(s);
  const auto speech = meeting_speech(*st, s);
  ASSERT_TRUE(speech) << speech.error();
  // get_if gives null when the variant holds the other alternative, so a Fixed choice fails at the
  // next line.
  const auto* routed = std::get_if<ml::Routed>(speech->get());
  ASSERT_NE(routed, nullptr);
  ASSERT_TRUE(routed->router);
  EXPECT_EQ(routed->languages.front(), "en");
  EXPECT_TRUE(logged("meeting lines are routed among en"));

  // Both languages go to the one Whisper engine: it is warmed once, and the warm-up still reports.
  one_decoding_thread(routed->router->engine_for_choice(stt::EngineChoice::Whisper, "en").get());
  // Runs after the thread count is set, as the warm-up already uses the engine.
  ml::warm_meeting_engines(**speech);
  EXPECT_TRUE(logged("meeting engines loaded in "));
  // German is asked for because English, the first language, could pass without any routing; with
  // only the Whisper model installed, it must land there too.
  const auto picked = routed->router->engine_for_language("de", {}).chosen;
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, stt::EngineChoice::Whisper);
}

}  // namespace
}  // namespace vorbellix::app
