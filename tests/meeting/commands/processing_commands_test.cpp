// The processing commands: the target command against its fakes and a fake Ollama server, the
// retry, the readiness of the speaker models, the meeting being refined and the re-run.
#include "meeting/commands/processing_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "app/shell_fixture.hpp"
#include "fakes/fake_server.hpp"
#include "llm/ollama.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/fixture.hpp"
#include "meeting/session/model_calls.hpp"
#include "meeting/session/state.hpp"
#include "models/registry.hpp"

namespace vorbellix::meeting::testing {
namespace {

using core::json::Json;
namespace tr = translate;

// Stands in for a real provider so that a test can read from the engine's id() which provider was
// asked for. id() returns a view into id_, valid only as long as the provider lives.
class NamedProvider final : public llm::LlmProvider {
 public:
  explicit NamedProvider(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  std::string display_name() const override { return id_; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  llm::LlmResult<std::string> complete(const llm::CompletionRequest&) const override { return std::string("x"); }

 private:
  std::string id_;
};

// The services are lambdas over the fixture's members, and svc_ points at models_. A test can
// therefore change settings_, ollama_base_, fail_update_ or a hook of models_ between two commands
// and the next command sees it.
class ProcessingCommands : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    shell_ = vorbellix::testing::headless_shell();
    // A returned text is the reason a model is refused, nullopt means it can be used. Only openai
    // is refused here.
    models_.resolve = [this](std::string_view provider, std::string_view) -> std::optional<std::string> {
      if (provider == "openai") return std::string("OpenAI needs an API key — Settings → AI Models");
      return std::nullopt;
    };
    models_.provider_for_id = [](std::string_view id) -> llm::ProviderPtr { return std::make_unique<NamedProvider>(std::string(id)); };
    svc_.models = &models_;
    svc_.settings = [this] { return settings_; };
    // Notes the patch before it may fail, so patches_ holds attempts as well as successes.
    // settings_ itself is left alone.
    svc_.update_settings = [this](const Json& patch) -> std::expected<void, std::string> {
      patches_.push_back(patch.dump());
      if (fail_update_) return std::unexpected(std::string("settings could not be saved"));
      return {};
    };
    // A real request to ollama_base_, which points at a port without a listener until a test puts
    // a fake server there.
    svc_.reachable = [this](std::string_view provider) { return llm::ollama::is_reachable(provider, ollama_base_); };
    svc_.local_label = [](std::string_view) { return std::optional<std::string>("Gemma 4"); };
  }
  // A worker slot for the meeting whose inbox the test reads.
  void run_worker(const std::string& id) {
    // A fresh inbox for each call keeps jobs of an earlier command out. No thread is started: what
    // a command sends stays queued until the test takes it.
    inbox_ = std::make_shared<tr::JobInbox>();
    meetings_.translation_worker.lock_ignoring_poison()->emplace(tr::WorkerSlot{id, std::make_unique<tr::JobSender>(inbox_)});
  }
  // The one job the worker got, as a SetTarget.
  tr::SetTargetJob set_target_job() {
    // After the stop, next() still hands out the job queued before it and then reports the end,
    // which is how a second job would be noticed. The slot is used up by this, so a test calls
    // run_worker again before its next command.
    tr::stop_translation_worker(meetings_.translation_worker, kA);
    auto item = inbox_->next();
    EXPECT_TRUE(item);
    // get_if gives null for a missing or different job, so the mismatch is reported as a failed
    // expectation and the function can still return an empty job.
    auto* job = item ? std::get_if<tr::TranslationJob>(&*item) : nullptr;
    EXPECT_TRUE(job && std::holds_alternative<tr::SetTargetJob>(*job));
    EXPECT_FALSE(inbox_->next());
    return job ? std::get<tr::SetTargetJob>(std::move(*job)) : tr::SetTargetJob{};
  }
  // Passes target even when it is null, since null is a value with a meaning: it switches
  // translation off.
  vorbellix::platform::PageAnswer target(Json value) {
    return commands::set_live_translation_target_command(meetings_, svc_, Json{{"meetingId", kA}, {"target", std::move(value)}});
  }
  void use_assistant(const std::string& provider, const std::string& model) {
    settings_.notetaker.assistant_provider = provider;
    settings_.notetaker.assistant_model = model;
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  Meetings meetings_;
  session::ModelAccess models_;
  commands::TargetServices svc_;
  settings::Settings settings_ = settings::default_settings();
  std::vector<std::string> patches_;
  bool fail_update_ = false;
  std::string ollama_base_ = "http://127.0.0.1:9/api";
  std::shared_ptr<tr::JobInbox> inbox_;
};

// Each refusal shows which check ran first. With no worker at all, "xx" is still reported as an
// unknown target, so the target is looked at before the worker. With a valid target and no worker
// for kA, patches_ stays empty, so nothing is saved for a meeting that is not recording.
TEST_F(ProcessingCommands, TargetsAreCheckedBeforeTheWorkerAndTheWorkerBeforeTheSettings) {
  EXPECT_EQ(target("xx").error(), "xx is not a translation target");
  // Target codes are case sensitive.
  EXPECT_EQ(target("DE").error(), "DE is not a translation target");
  EXPECT_EQ(target("de").error(), "Translation works while the meeting records");
  EXPECT_EQ(target(nullptr).error(), "Translation works while the meeting records");
  // A worker that belongs to another meeting counts as none.
  run_worker(kB);
  EXPECT_EQ(target("de").error(), "Translation works while the meeting records");
  EXPECT_TRUE(patches_.empty());
  const auto bad = commands::set_live_translation_target_command(meetings_, svc_, Json{{"target", "de"}});
  ASSERT_FALSE(bad);
  // rfind from position 0 can match only at the start, so this is a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(bad.error().rfind("invalid args `meetingId` for command `set_live_translation_target`", 0), 0u) << bad.error();
}

TEST_F(ProcessingCommands, SwitchingOffLeavesTheRememberedTarget) {
  // JSON null and "__original__" both mean off. The worker gets a job with a null target, while no
  // settings patch is sent, so the language chosen last stays stored for the next time.
  for (const Json& off : {Json(nullptr), Json("__original__")}) {
    run_worker(kA);
    ASSERT_TRUE(target(off)) << off.dump();
    const auto job = set_target_job();
    EXPECT_EQ(job.target, nullptr);
    EXPECT_TRUE(job.lines.empty());
  }
  EXPECT_TRUE(patches_.empty());
}

TEST_F(ProcessingCommands, ARejectedModelIsNoErrorButNoModel) {
  use_assistant("openai", "gpt-x");
  run_worker(kA);
  ASSERT_TRUE(target("fr"));
  // The patch holds this single key, so saving the target touches no other setting.
  EXPECT_EQ(patches_, std::vector<std::string>{R"({"notetaker":{"live_translation_target":"fr"}})"});
  const auto job = set_target_job();
  EXPECT_EQ(job.target, tr::find_translation_target("fr"));
  // The job's engine is either an engine or the reason there is none. The refused model ends up as
  // a reason inside the job, while the command itself succeeds.
  ASSERT_TRUE(std::holds_alternative<tr::TranslationReason>(job.engine));
  EXPECT_EQ(std::get<tr::TranslationReason>(job.engine), tr::TranslationReason::NoModel);
  EXPECT_TRUE(job.lines.empty());
  // A failed settings update ends the command with its text.
  fail_update_ = true;
  // Without a new worker the command would stop at the worker check and never reach the settings.
  run_worker(kA);
  EXPECT_EQ(target("fr").error(), "settings could not be saved");
}

TEST_F(ProcessingCommands, OllamaCountsOnlyWhenItsServerAnswers) {
  use_assistant("ollama", "qwen2.5:7b");
  // The settings name "apple" as the engine, yet once the server answers the job still carries the
  // assistant's model.
  settings_.notetaker.live_translation_engine = "apple";
  run_worker(kA);
  ASSERT_TRUE(target("de"));
  EXPECT_TRUE(std::holds_alternative<tr::TranslationReason>(set_target_job().engine));  // nobody listens on port 9

  vorbellix::testing::FakeServer ollama;
  // An empty model list is enough: what counts is that the server answers, not that it lists the
  // chosen model.
  ollama.on("GET", "/api/tags", vorbellix::testing::FakeReply::json({{"models", nlohmann::json::array()}}));
  ollama_base_ = ollama.url("/api");
  run_worker(kA);
  ASSERT_TRUE(target("de"));
  const auto job = set_target_job();
  ASSERT_TRUE(std::holds_alternative<tr::TranslationEngine>(job.engine));
  const auto& engine = std::get<tr::TranslationEngine>(job.engine);
  EXPECT_EQ(engine.model_id, "qwen2.5:7b");
  EXPECT_EQ(engine.label, "qwen2.5:7b");
  EXPECT_EQ(engine.kind, tr::EngineKind::Assistant);
  EXPECT_TRUE(engine.on_device);
  EXPECT_EQ(engine.provider->id(), "ollama");
  // One probe per command. The earlier command asked the other address and does not show up here.
  EXPECT_EQ(ollama.requests("GET", "/api/tags").size(), 1u);
}

TEST_F(ProcessingCommands, TheLastFortyLinesWithoutMarksAreReplayed) {
  use_assistant("local.llama", "gemma-4-e4b-it");
  add({kA});
  for (int i = 0; i < 100; ++i) add_line(kA, fmt::format("line {}", i), i * 1000, i * 1000 + 900);
  for (int i = 0; i < 5; ++i) {
    auto ok = db::execute(conn(),
                          "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (?1, 'mic', 'Vorbellix', ?2, ?2, "
                          "'⚑ mark')",
                          {std::string(kA), 99'500 + i});
    ASSERT_TRUE(ok);
  }
  std::vector<std::string> loaded;
  // The load is requested with the model's id and then fails. The job checked below still holds an
  // engine, so a failed load is no reason to send none.
  models_.ensure_local_model = [&](std::string_view m) {
    loaded.emplace_back(m);
    return llm::LlmResult<void>(std::unexpected(llm::LlmError::message_of("the model did not load")));
  };
  run_worker(kA);
  ASSERT_TRUE(target("ja"));
  const auto job = set_target_job();
  ASSERT_EQ(job.lines.size(), 40u);
  EXPECT_EQ(job.lines.front().text, "line 60");
  EXPECT_EQ(job.lines.back().text, "line 99");
  EXPECT_EQ(loaded, std::vector<std::string>{"gemma-4-e4b-it"});
  const auto& engine = std::get<tr::TranslationEngine>(job.engine);
  EXPECT_EQ(engine.label, "Gemma 4");
  EXPECT_TRUE(engine.on_device);
}

// A line is identified by its start and its source together, so the retry sends just that pair:
// 1500 and System. Like the target command it needs a worker for this very meeting.
TEST_F(ProcessingCommands, RetryReachesOnlyTheMeetingsWorker) {
  const Json args{{"meetingId", kA}, {"source", "system"}, {"startMs", 1500}};
  EXPECT_EQ(commands::retry_line_translation_command(meetings_, args).error(), "Translation works while the meeting records");
  EXPECT_FALSE(commands::retry_line_translation_command(meetings_, Json{{"meetingId", kA}, {"source", "speaker"}, {"startMs", 1}}));
  run_worker(kA);
  ASSERT_TRUE(commands::retry_line_translation_command(meetings_, args));
  tr::stop_translation_worker(meetings_.translation_worker, kA);
  auto item = inbox_->next();
  ASSERT_TRUE(item);
  const auto& job = std::get<tr::TranslationJob>(*item);
  ASSERT_TRUE(std::holds_alternative<tr::RetryJob>(job));
  EXPECT_EQ(std::get<tr::RetryJob>(job).key, (tr::TranslationKey{1500, store::SegmentSource::System}));
}

TEST_F(ProcessingCommands, ModelReadinessRefiningAndTheRerun) {
  EXPECT_EQ(commands::voice_model_ready_command()->text, "false");
  EXPECT_EQ(commands::refine_models_ready_command()->text, "false");
  // Creates each file the registry lists for a model. The content is a dummy word, so readiness
  // depends on the files being there and not on what they hold.
  auto put = [](const models::registry::CatalogModel& m) {
    for (const auto& path : models::registry::model_dir(m)) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "weights";
    }
  };
  put(models::registry::voice_model());
  EXPECT_EQ(commands::voice_model_ready_command()->text, "true");
  put(models::registry::refine_models()[1]);  // the voice model of the pair alone
  // One model of the pair is not enough; the answer turns true only when both are on disk.
  EXPECT_EQ(commands::refine_models_ready_command()->text, "false");
  put(models::registry::refine_models()[0]);
  EXPECT_EQ(commands::refine_models_ready_command()->text, "true");

  // The answer is JSON: null while nothing is refined, otherwise the meeting's id as a quoted
  // string.
  EXPECT_EQ(commands::meeting_refining_command(meetings_)->text, "null");
  *meetings_.refine.refining_id.lock_ignoring_poison() = std::string(kA);
  EXPECT_EQ(commands::meeting_refining_command(meetings_)->text, fmt::format("\"{}\"", kA));

  const auto rerun = commands::retranscribe_meeting_command(*shell_, meetings_, Json{{"id", kA}});
  ASSERT_FALSE(rerun);
  // The meeting has no row here: the run ends with the store's answer.
  EXPECT_EQ(rerun.error(), fmt::format("meeting {} does not exist", kA));
  EXPECT_FALSE(commands::retranscribe_meeting_command(*shell_, meetings_, Json::object()));
}

}  // namespace
}  // namespace vorbellix::meeting::testing
