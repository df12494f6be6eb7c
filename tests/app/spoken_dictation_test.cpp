// A whole spoken dictation over the services the application installs: the shortcut's edges go
// to the dictation worker as the key tap posts them, the microphone is a scripted device fed with
// espeak-ng speech, the speech model is a generated Whisper model found in the models folder and
// run by the real local engine, and the text lands in an application of the fake desktop. The
// generated model's words mean nothing, so this checks the road and the records; exact texts are
// the scripted engine's (finish_test.cpp).
#include "app/dictation_services.hpp"

#include <gtest/gtest.h>

#include "app/internal/background_tasks.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/dictation/finishing.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "db/query.hpp"
#include "fakes/launched_profile.hpp"
#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"
#include "history/db.hpp"
#include "models/integrity.hpp"
#include "models/registry.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/worker.hpp"
#include "platform/headless/audio_input.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/headless/output_volume.hpp"
#include "stt/local/engine_cache.hpp"

namespace vorbellix::app {
namespace {

namespace fs = std::filesystem;
namespace fx = tests::fixtures;
using Strings = std::vector<std::string>;
using pipeline::kResultEvent;

constexpr std::string_view kModelId = "whisper-small";

std::atomic<bool> g_marker{false};
void marker_job(platform::Shell&) {
  (void)pipeline::post_to_main([] { g_marker = true; });
}

class SpokenDictation : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    GTEST_SKIP() << "built without the local inference stack";
#endif
    // Shorter than the capture's two-second ring, so no word is lost however late the capture
    // thread drains it.
    auto speech = fx::speech_f32("dictation-speech-short", "Send the report today.");
    if (!speech) GTEST_SKIP() << "espeak-ng or sox could not make the speech (install espeak-ng and sox): "
                              << speech.error().text;
    words_ = fx::read_f32(*speech);
    ASSERT_GT(words_.size(), 8000u);
    ASSERT_LT(words_.size(), 32000u);
    auto model = fx::short_whisper_model();
    ASSERT_TRUE(model) << model.error().text;
    // The generated model stands in the models folder under a catalog name, as a download would.
    const auto* entry = models::registry::find_model(kModelId);
    ASSERT_NE(entry, nullptr);
    const auto paths = models::registry::model_dir(*entry);
    ASSERT_FALSE(paths.empty());
    fs::create_directories(paths.front().parent_path());
    fs::copy_file(*model, paths.front(), fs::copy_options::overwrite_existing);
    models::integrity::Record().remember_checked(paths.front());

    level_ = core::log::level();
    core::log::set_level(core::log::Level::Info);
    loop_ = &core::MainLoop::init();
    platform::headless::ScriptedDevice mic;
    mic.device = platform::AudioDevice{1, true, std::string("mic-1"), std::string("Mic 1"), platform::fourcc("bltn")};
    mic.config = platform::StreamConfig{std::nullopt, 16000, 1, platform::SampleFormat::F32};
    input_->set_devices({mic});
    input_->set_default(1);

    settings_.audio.vad_enabled = false;
    settings_.audio.min_recording_ms = 0;
    settings_.polish.enabled = false;
    settings_.snippets.items.clear();
    settings_.stt.active_provider = "local.whisper";
    settings_.stt.active_model = std::string(kModelId);
    settings_.stt.language = "en";
  }
  void TearDown() override {
    if (state_) drain();
    core::log::set_level(level_);
  }

  void start() {
    state_ = std::make_shared<AppState>(settings_, launched_.runtime(), clock_);
    ASSERT_TRUE(manage_state(*shell_, state_));
    open_history(*state_);
    ASSERT_TRUE((*state_->history.lock())->has_value());
    **state_->insertion.desktop.lock() = fake_->desktop();
    auto& notes = fake_->add_app(42, std::string("com.example.notes"), std::string("Notes"));
    field_ = fake_->add_field(notes, "");
    install_dictation_services(*shell_, {input_, output_});
    pipeline::Services changed = *state_->services.get();
    changed.front_app = [] {
      return front_app::FrontApp{std::string("com.example.notes"), std::string("Notes"), std::nullopt, std::nullopt,
                                 std::nullopt};
    };
    changed.place_bar = [](platform::Shell&, pipeline::BarLook) {};
    changed.play_cue = [](audio::feedback::SoundCue, const settings::Sounds&) {};
    state_->services.publish(std::move(changed));
  }
  void drain() {
    g_marker = false;
    pipeline::run_on_dictation_worker(*shell_, marker_job);
    while (!g_marker) loop_->iterate(true);
  }
  // The key goes down, the press is confirmed, the microphone hears the words, the key comes up.
  void speak_and_release() {
    pipeline::run_on_dictation_worker(*shell_, pipeline::arm_dictation);
    pipeline::run_on_dictation_worker(*shell_, pipeline::begin_dictation);
    drain();
    auto* stream = input_->latest_stream(1);
    ASSERT_NE(stream, nullptr);
    // The test's clock stands still, so the capture never takes the burst for a stalled
    // microphone; the hold's length therefore reads 0 ms, and the shortest recording is 0 ms.
    stream->deliver(std::span<const float>(words_.data(), words_.size()));
    pipeline::run_on_dictation_worker(*shell_, pipeline::stop_dictation);
    drain();
  }
  // Runs the main loop until delivery reported the result (the finishing task runs on the runtime).
  std::optional<core::json::Json> await_result() {
    for (;;) {
      for (const auto& e : shell_->events())
        if (e.event == kResultEvent) return e.payload;
      if (pipeline::read_pipeline_state(state_->dictation.pipeline) == pipeline::PipelineState::Idle) {
        for (int i = 0; i < 20; ++i) loop_->iterate(false);
        for (const auto& e : shell_->events())
          if (e.event == kResultEvent) return e.payload;
        return std::nullopt;
      }
      loop_->iterate(true);
    }
  }
  Strings states() {
    Strings out;
    for (const auto& e : shell_->events()) {
      if (e.event == "pipeline://state") out.push_back(e.payload["state"].get<std::string>());
      if (e.event == "pipeline://error") out.push_back("error " + e.payload["message"].get<std::string>());
    }
    return out;
  }
  std::optional<std::string> logged_starting(std::string_view prefix) {
    for (const auto& r : logs_.records())
      if (r.message.starts_with(prefix)) return r.message;
    return std::nullopt;
  }

  vorbellix::testing::TempHome home_;
  vorbellix::testing::LaunchedProfile launched_;
  core::log::Level level_ = core::log::Level::Info;
  core::log::Capture logs_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  core::MainLoop* loop_ = nullptr;
  std::shared_ptr<platform::headless::HeadlessShell> shell_ = vorbellix::testing::headless_shell();
  std::shared_ptr<platform::headless::ScriptedAudioInput> input_ = std::make_shared<platform::headless::ScriptedAudioInput>();
  std::shared_ptr<platform::headless::HeadlessOutputVolume> output_ =
      std::make_shared<platform::headless::HeadlessOutputVolume>();
  std::shared_ptr<platform::headless::FakeDesktop> fake_ = platform::headless::FakeDesktop::make();
  std::shared_ptr<platform::headless::FakeElement> field_;
  settings::Settings settings_;
  std::shared_ptr<AppState> state_;
  std::vector<float> words_;
};

TEST_F(SpokenDictation, SpeechThroughTheLocalWhisperEngineReachesTheFrontApplication) {
  start();
  speak_and_release();
  const auto payload = await_result();
  ASSERT_TRUE(payload) << "no result; states: " << ::testing::PrintToString(states());
  EXPECT_EQ(states(), (Strings{"recording", "finalizing", "transcribing", "injecting", "idle"}));

  // The result payload and the text in the application agree.
  const std::string text = (*payload)["raw"].get<std::string>();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ((*payload)["injected_ok"], true);
  EXPECT_TRUE((*payload)["polished"].is_null());
  EXPECT_EQ((*payload)["session_id"], "");
  EXPECT_EQ(field_->value, std::optional<std::string>(text));

  // The history row: every column the dictation fills.
  struct Row {
    std::string raw, stt_provider, stt_model, created_at, latency;
    std::optional<std::string> polished, app, language, llm_provider, applied, mode;
    std::int64_t injected = -1;
  };
  std::vector<Row> rows;
  {
    auto g = state_->history.lock();
    (void)db::query_all((**g)->conn,
                        "SELECT raw_text, stt_provider, stt_model, created_at, latency_ms_json, polished_text,"
                        " app_bundle_id, language, llm_provider, applied, mode_id, injected_ok FROM entries",
                        {}, [&](const db::Row& r) {
                          rows.push_back(Row{*r.get<std::string>(0), *r.get<std::string>(1), *r.get<std::string>(2),
                                             *r.get<std::string>(3), *r.get<std::string>(4),
                                             *r.get<std::optional<std::string>>(5), *r.get<std::optional<std::string>>(6),
                                             *r.get<std::optional<std::string>>(7), *r.get<std::optional<std::string>>(8),
                                             *r.get<std::optional<std::string>>(9), *r.get<std::optional<std::string>>(10),
                                             *r.get<std::int64_t>(11)});
                        });
  }
  ASSERT_EQ(rows.size(), 1u);
  const Row& row = rows[0];
  EXPECT_EQ(row.raw, text);
  EXPECT_EQ(row.stt_provider, "local.whisper");
  EXPECT_FALSE(row.stt_model.empty());
  EXPECT_EQ(row.polished, std::nullopt);
  EXPECT_EQ(row.llm_provider, std::nullopt);
  EXPECT_EQ(row.app, std::optional<std::string>("com.example.notes"));
  EXPECT_EQ(row.language, std::optional<std::string>("en"));
  EXPECT_EQ(row.mode, std::optional<std::string>("default"));
  EXPECT_EQ(row.injected, 1);
  // The program's clock is the test's, which starts at the epoch.
  EXPECT_TRUE(row.created_at.starts_with("1970-01-01T00:00:")) << row.created_at;
  // The recording's length is what the microphone handed over: the words.
  unsigned recording_ms = 0;
  ASSERT_EQ(std::sscanf(row.latency.c_str(), R"({"recording":%u,)", &recording_ms), 1) << row.latency;
  EXPECT_EQ(recording_ms, words_.size() / 16) << row.latency;

  // The timing line names every stage and the engine that ran.
  const auto timing = logged_starting("dictation timing: ");
  ASSERT_TRUE(timing);
  for (const char* part : {"— stop ", ", stt ", ", gate ", ", cleanup ", ", history ", ", inject ", "; stt local.whisper/",
                           ", cleanup none, "}) {
    EXPECT_NE(timing->find(part), std::string::npos) << part << " in " << *timing;
  }
  EXPECT_EQ(pipeline::read_pipeline_state(state_->dictation.pipeline), pipeline::PipelineState::Idle);
}

}  // namespace
}  // namespace vorbellix::app
