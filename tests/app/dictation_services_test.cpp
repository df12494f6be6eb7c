// The clean-up models as the application fills them in: the hosted clean-up with the running
// profile's session against fake account and clean-up services, the local model as its fall-back
// (the generated GGUF on the real model thread), and a priced model's cost in the history row.
#include "app/dictation_services.hpp"

#include <gtest/gtest.h>

#include "app/audio_fixture.hpp"

#include <cstdlib>

#include "account/account_fixture.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/dictation/finishing.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "db/query.hpp"
#include "fixtures/generated.hpp"
#include "history/db.hpp"
#include "llm/catalog.hpp"
#include "llm/cli/fake_agent.hpp"
#include "llm/local/model_thread.hpp"
#include "models/registry.hpp"
#include "pipeline/fake_engine.hpp"
#include "pipeline/polish/polish.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "platform/headless/desktop.hpp"

namespace vorbellix::app {
namespace {

using account::test::AccountWorld;
using account::test::jwt;
using testing::FakeReply;
using testing::FakeServer;
using Json = nlohmann::json;

constexpr std::string_view kSignInFailure = "the Vorbellix model did not clean this up (Sign in to use Vorbellix LLM)";

using vorbellix::testing::tone;
using pipeline::kResultEvent;

// The clean-up service's address comes from the environment, as the application reads it.
class HostedBase {
 public:
  explicit HostedBase(const std::string& base) { ::setenv("VX_LLM_API_BASE", base.c_str(), 1); }
  ~HostedBase() { ::unsetenv("VX_LLM_API_BASE"); }
  HostedBase(const HostedBase&) = delete;
  HostedBase& operator=(const HostedBase&) = delete;
};

// One running application: a profile on the fake account service, the history in its folder, a
// notes application in front and the dictation services installed as the application does.
class App {
 public:
  explicit App(settings::Settings settings) : settings_(std::move(settings)) {
    loop_ = &core::MainLoop::init();
    state_ = std::make_shared<AppState>(settings_, world.ctx);
    EXPECT_TRUE(manage_state(*world.shell, state_));
    auto conn = history::db::open(world.data_dir);
    EXPECT_TRUE(conn) << conn.error().message();
    // A state made for this test: its history lock cannot be poisoned yet.
    (void)state_->history.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
    **state_->insertion.desktop.lock() = fake_->desktop();
    auto& target = fake_->add_app(42, std::string("com.example.notes"), std::string("Notes"));
    field_ = fake_->add_field(target, "");
    **state_->front.front_app.lock() = front_app::FrontApp{std::string("com.example.notes"), std::string("Notes"),
                                                     std::nullopt, std::nullopt, std::nullopt};
    install_dictation_services(*world.shell, {});
  }
  void hears(std::string text) { heard_ = std::move(text); }

  pipeline::polish::PolishOutcome polish(std::string text) {
    const auto transform = pipeline::transforms::find_transform("clean", settings_.transforms.items);
    const std::vector<std::string> languages{"en"};
    return pipeline::polish::polish_with_model(text, transform, {}, languages, settings_, *state_->clock,
                                               pipeline::services(*state_)->models);
  }

  // A two-second recording (the engine hears "hello world" unless told otherwise) finished and
  // delivered as the stop hands it over.
  void dictate() {
    engine_->answer(heard_, "en");
    pipeline::DictationJob j;
    j.settings = settings_;
    j.app = world.shell.get();
    j.timings.mark = std::chrono::steady_clock::now();
    pipeline::CapturedAudio audio;
    audio.samples = tone(16000 * 2);
    audio.sample_rate = 16000;
    j.audio = std::move(audio);
    j.engine = engine_;
    j.recording_ms = 2000;
    j.cancel_generation = state_->dictation.cancel_generation.load();
    **state_->dictation.pipeline.lock() = pipeline::PipelineState::Transcribing;
    finish_dictation(std::move(j));
    for (int i = 0; i < 3000 && !delivered(); ++i) loop_->iterate(false);
    for (int i = 0; i < 20; ++i) loop_->iterate(false);
  }
  bool delivered() const {
    for (const auto& e : world.shell->events())
      if (e.event == kResultEvent) return true;
    return false;
  }
  std::optional<std::string> field() const { return field_->value; }
  pipeline::Services services() const { return *pipeline::services(*state_); }
  llm::local::ModelDoor& text_model() { return *state_->models.local_model; }

  struct Row {
    std::optional<std::string> polished, llm_provider;
    std::optional<double> cost_usd;
  };
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto g = state_->history.lock();
    (void)db::query_all((**g)->conn, "SELECT polished_text, llm_provider, cost_usd FROM entries ORDER BY id", {},
                        [&](const db::Row& r) {
                          out.push_back(Row{*r.get<std::optional<std::string>>(0), *r.get<std::optional<std::string>>(1),
                                            *r.get<std::optional<double>>(2)});
                        });
    return out;
  }

  AccountWorld world;

 private:
  settings::Settings settings_;
  std::string heard_ = "hello world";
  core::MainLoop* loop_ = nullptr;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<platform::headless::FakeDesktop> fake_ = platform::headless::FakeDesktop::make();
  std::shared_ptr<platform::headless::FakeElement> field_;
  std::shared_ptr<pipeline::testing::ScriptedEngine> engine_ = std::make_shared<pipeline::testing::ScriptedEngine>("test.engine");
};

settings::Settings cleanup_settings(std::string provider, std::string model) {
  settings::Settings s;
  s.audio.vad_enabled = false;
  s.stt.active_provider = "test.engine";
  s.stt.active_model = "test-model";
  s.snippets.items.clear();
  s.polish.enabled = true;
  s.polish.rules_first = false;
  s.polish.provider = std::move(provider);
  s.polish.model = std::move(model);
  return s;
}

TEST(HostedCleanUp, GoesOutWithTheRunningProfilesSession) {
  struct Case {
    const char* name;
    bool signed_in;
    std::vector<FakeReply> service;
    std::string text;
    bool kept_input;
    std::vector<std::string> bearers;  // what reached the clean-up service, in order
    bool sign_in_line;
  };
  const auto cleaned = FakeReply::json({{"text", "Hello, world."}});
  const std::vector<Case> cases = {
      {"signed in, the service cleans it", true, {cleaned}, "Hello, world.", false, {jwt(3600, "a1")}, false},
      {"a refused token is renewed once and the same request sent again", true, {FakeReply::text("", 401), cleaned},
       "Hello, world.", false, {jwt(3600, "a1"), jwt(3600, "a2")}, false},
      {"signed out, nothing is sent and without a local model the words stay", false, {cleaned}, "hello world", true, {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer service;
    service.on("POST", "/v1/cleanup", c.service);
    HostedBase base(service.url());
    core::log::Capture logs;
    App app(cleanup_settings("vorbellix.api", "current"));
    app.world.server.on("POST", "/auth/refresh", FakeReply::json({{"access_token", jwt(3600, "a2")}, {"refresh_token", "r2"}}));
    if (c.signed_in) app.world.sign_in_as("u1", "a@example.com", jwt(3600, "a1"), "r1");

    const auto outcome = app.polish("hello world");
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.kept_input, c.kept_input);
    EXPECT_FALSE(outcome.timed_out);
    // The hosted model is free of charge: a used answer costs 0, a kept input has no cost.
    EXPECT_EQ(outcome.cost_usd, c.kept_input ? std::nullopt : std::optional<double>(0.0));
    const auto sent = service.requests("POST", "/v1/cleanup");
    ASSERT_EQ(sent.size(), c.bearers.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].header("Authorization"), "Bearer " + c.bearers[i]) << i;
      const Json body = Json::parse(sent[i].body);
      EXPECT_EQ(body["text"], "hello world");
      EXPECT_EQ(body["client"]["transform"], "clean");
      EXPECT_EQ(body["request_id"], Json::parse(sent[0].body)["request_id"]) << "one request id for the retry";
    }
    EXPECT_EQ(logs.contains(core::log::Level::Info, std::string(kSignInFailure)), c.sign_in_line);
  }
}

TEST(HostedCleanUp, ASignedInDictationIsCleanedAndItsRowCostsNothing) {
  FakeServer service;
  service.on("POST", "/v1/cleanup", FakeReply::json({{"text", "Hello, world."}}));
  HostedBase base(service.url());
  App app(cleanup_settings("vorbellix.api", "current"));
  app.world.sign_in_as("u1", "a@example.com", jwt(3600, "a1"), "r1");
  app.dictate();
  ASSERT_TRUE(app.delivered());
  EXPECT_EQ(app.field(), std::optional<std::string>("Hello, world."));
  const auto rows = app.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].polished, std::optional<std::string>("Hello, world."));
  EXPECT_EQ(rows[0].llm_provider, std::optional<std::string>("vorbellix.api"));
  EXPECT_EQ(rows[0].cost_usd, std::optional<double>(0.0));
}

TEST(HostedCleanUp, APricedModelsCostReachesTheHistoryRow) {
  App app(cleanup_settings("cli.claude", "claude-opus-9"));
  const auto& home = app.world.home;
  testing::install_agent(home, "claude");
  testing::answer_with(home, R"({"type":"result","result":"Hello, world."})");
  llm::catalog::Cached priced;
  priced.models.push_back(llm::ModelInfo{"claude-opus-9", "Opus 9", std::nullopt, 15.0, 75.0, true});
  priced.fetched_at = static_cast<std::uint64_t>(account::test::kNow);
  priced.version = "1.4.1";
  ASSERT_TRUE(llm::catalog::write_cached("cli.claude", priced));

  app.dictate();
  ASSERT_TRUE(app.delivered());
  const auto rows = app.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].polished, std::optional<std::string>("Hello, world."));
  EXPECT_EQ(rows[0].llm_provider, std::optional<std::string>("cli.claude"));
  // The estimate counts what the agent was given: the system prompt it found in its folder and the
  // wrapped transcript.
  const std::string system = testing::read_text(testing::record(home) / "system.md");
  ASSERT_FALSE(system.empty());
  const double expected = pipeline::polish::estimate_cost(pipeline::polish::Price{15.0, 75.0}, system,
                                                          pipeline::polish::wrap_transcript("Hello world"), "Hello, world.");
  ASSERT_TRUE(rows[0].cost_usd);
  EXPECT_GT(*rows[0].cost_usd, 0.0);
  EXPECT_DOUBLE_EQ(*rows[0].cost_usd, expected);
}

TEST(HostedCleanUp, SignedOutTheDictationIsCleanedOnTheLocalModel) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  GTEST_SKIP() << "built without the local inference stack";
#endif
  auto gguf = tests::fixtures::llama_model();
  ASSERT_TRUE(gguf) << gguf.error().text;
  FakeServer service;
  HostedBase base(service.url());
  auto settings = cleanup_settings("vorbellix.api", "current");
  settings.polish.max_tokens = 16;
  App app(settings);
  // The local model of the fall-back is the generated one, on disk where the default model lives.
  const auto* model = models::registry::find_model(llm::default_model("local.llama"));
  ASSERT_NE(model, nullptr);
  const auto files = models::registry::model_dir(*model);
  ASSERT_FALSE(files.empty());
  std::filesystem::create_directories(files.front().parent_path());
  std::filesystem::create_symlink(*gguf, files.front());
  for (std::size_t i = 1; i < files.size(); ++i) testing::write_text(files[i], "x");
  // Loaded first, as the warm-up at launch does, so the clean-up's own short limit is for the answer.
  ASSERT_TRUE(llm::local::count_tokens(app.text_model(), model->id, {"warm"}));

  // Long enough that the local clean-up's limit (700 ms + 40 ms a word) leaves the tiny model time to answer.
  std::string spoken = "hello world";
  for (int i = 0; i < 60; ++i) spoken += " and so on";
  app.hears(spoken);
  core::log::Capture logs;
  app.dictate();
  ASSERT_TRUE(app.delivered());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, std::string(kSignInFailure)));
  EXPECT_EQ(**app.text_model().requested().lock(), std::optional<std::filesystem::path>(models::registry::model_path(*model)));
  // The tiny model's answer is random text, which the guard turns away; the local thread answered
  // the clean-up (or, on a machine slower than its limit allows, ran out of it) and the row was written.
  bool answered = false;
  for (const auto& r : logs.records())
    answered = answered || r.message.starts_with("local model read ") || r.message.starts_with("polish timed out after ");
  EXPECT_TRUE(answered);
  ASSERT_EQ(app.rows().size(), 1u);
}

// The capture thread's silence stop and read-ahead pieces need the voice model; without it every
// dictation records whole and a hands-free one never stops on silence.
TEST(DictationVoice, TheVoiceModelReachesDictation) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  GTEST_SKIP() << "built without the local inference stack";
#endif
  App app(cleanup_settings("openai", "gpt-4o-mini"));
  const pipeline::Services services = app.services();
  ASSERT_TRUE(services.voice_model);
  core::log::Capture logs;
  const auto model = services.voice_model();
  ASSERT_NE(model, nullptr) << "the Silero model of this build loads";
  const std::vector<float> silence(audio::kVoiceFrame, 0.0f);
  for (int i = 0; i < 8; ++i) EXPECT_LT(model->probability(silence), 0.5f);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("voice detection is unavailable"), std::string::npos);
}

}  // namespace
}  // namespace vorbellix::app
