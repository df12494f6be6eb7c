/*
 * Sends the speech model, provider and language routing commands through a headless shell and
 * checks the replies, the saved choice and the announced events. Each call goes from the shell to
 * the dispatcher, which works on the application state the fixture has managed there; the settings
 * hub sends its changes back out as shell events, where the tests count them. Models count as
 * downloaded once a test has installed their files in the temporary home, so the order of installs
 * and calls decides what a command may choose or delete. One test also runs the launch warming and
 * a residency pass directly on that same state.
 */
#include "app/internal/commands.hpp"

#include <gtest/gtest.h>

#include "app/internal/background_tasks.hpp"
#include "app/internal/models.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "commands/warmup.hpp"
#include "core/log.hpp"
#include "fakes/launched_profile.hpp"
#include "fakes/temp_home.hpp"
#include "stt/installed_models.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {
namespace {

using core::json::Json;

// The speech model and routing commands as the page calls them, over the real catalog.
class ModelAndRoutingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is bound while the shell is being built; the state follows after the run, and
    // commands find it only when they are called.
    shell_ = vorbellix::testing::headless_shell(
        [&](platform::ShellBuilder& b) { b.invoke_handler(commands::command_handler(dispatcher_)); });
    shell_->run({});
    manage_state(*shell_, std::make_shared<AppState>(settings::default_settings(), launched_.runtime()));
    open_history(app_state(*shell_));
    // Announcements go to the shell's own event list, which events_named reads. The record hook
    // stays empty, so nothing is recorded for sync.
    app_state(*shell_).settings_hub.install(
        sync::hub::Hooks{.record = {}, .emit = [this](std::string_view e, const Json& p) { shell_->emit(e, p); }});
  }
  platform::CommandReply call(std::string name, Json args = Json::object()) {
    return shell_->invoke("main", std::move(name), std::move(args));
  }
  // Payloads are returned as JSON text, so an event without data appears as "null" and not as an
  // empty string.
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == name) out.push_back(e.payload.dump());
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the shell before the
  // temporary home goes away.
  vorbellix::testing::TempHome home_;
  vorbellix::testing::LaunchedProfile launched_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = make_dispatcher();
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

TEST_F(ModelAndRoutingCommands, TheCatalogIsListedWithoutTheClassifierAndSpeakerModels) {
  // The classifier is put on disk so that its absence from the list cannot be explained by a
  // missing file.
  stt::testing::install_model("lang-id-voxlingua107-ecapa");
  const auto list = call("list_models");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m["id"]);
  // The order is part of the check, and the indexes used below rest on it. Models the test never
  // installed are listed as well.
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper-large-v3-turbo", "whisper-small", "whisper-base",
                                           "parakeet-tdt-0.6b-v3", "parakeet-ultra", "qwen3-asr-1.7b",
                                           "qwen3-asr-1.7b-q5", "qwen2.5-3b-instruct", "gemma-4-e4b-it",
                                           "qwen2.5-7b-instruct"}));
  // Active marks the choice in the settings, not a file on disk: the test installs neither of
  // these two models.
  EXPECT_TRUE((*list)[0]["active"]);   // the default speech choice
  EXPECT_TRUE((*list)[8]["active"]);   // the default local text model
  // The GGUF speech files need a runtime this build does not link; the ONNX model and the text
  // models run.
  std::vector<std::string> here;
  for (const auto& m : *list)
    if (m["runs_here"].get<bool>()) here.push_back(m["id"]);
  EXPECT_EQ(here, (std::vector<std::string>{"parakeet-tdt-0.6b-v3", "qwen2.5-3b-instruct", "gemma-4-e4b-it",
                                            "qwen2.5-7b-instruct"}));
}

TEST_F(ModelAndRoutingCommands, ModelCommandsAnswerThePagesSentences) {
  struct Row {
    const char* name;
    const char* command;
    Json args;
    platform::CommandReply answer;
  };
  // The rows only refuse or report, so they can share one state without one row changing what the
  // next one sees.
  const Row rows[] = {
      {"a text model is no speech model", "set_active_model", {{"modelId", "qwen2.5-3b-instruct"}},
       std::unexpected(std::string("Qwen2.5 3B Instruct is not a speech model"))},
      {"a model not on disk", "set_active_model", {{"modelId", "whisper-small"}},
       std::unexpected(std::string("Whisper Small is not downloaded"))},
      {"an unknown download", "download_model", {{"modelId", "whisper-huge"}},
       std::unexpected(std::string("unknown model whisper-huge"))},
      {"a download this build cannot run", "download_model", {{"modelId", "qwen3-asr-1.7b"}},
       std::unexpected(std::string("Qwen3-ASR 1.7B does not run on this system; choose another model"))},
      {"a bundle with a model this build cannot run", "download_bundle",
       {{"modelIds", Json::array({"parakeet-tdt-0.6b-v3", "parakeet-ultra"})}},
       std::unexpected(std::string("Parakeet Ultra does not run on this system; choose another model"))},
      {"an unknown delete", "delete_model", {{"modelId", "whisper-huge"}},
       std::unexpected(std::string("unknown model whisper-huge"))},
      {"the only speech model", "delete_model", {{"modelId", "whisper-large-v3-turbo"}},
       std::unexpected(std::string("Whisper Large v3 Turbo is the only model you have; download another first"))},
      {"nothing downloading", "downloading_model", Json::object(), Json(nullptr)},
      {"no offer pending", "take_free_model_offer", Json::object(), Json(false)},
  };
  // The row that deletes the only speech model needs this one on disk. The classifier installed
  // beside it shows that such a model does not count as another one to fall back on.
  stt::testing::install_model("whisper-large-v3-turbo");
  stt::testing::install_model("lang-id-voxlingua107-ecapa");
  for (const auto& row : rows) EXPECT_EQ(call(row.command, row.args), row.answer) << row.name;
  // Neither a refusal nor a query may announce a settings change.
  EXPECT_TRUE(events_named("settings://changed").empty());
  const auto space = call("available_disk_space");
  ASSERT_TRUE(space);
  // The amount depends on the machine, so only its type is checked.
  EXPECT_TRUE(space->is_number_unsigned()) << space->dump();
}

TEST_F(ModelAndRoutingCommands, ActivatingAndDeletingKeepTheSpeechChoiceOnASpeechModel) {
  // Two speech models, a classifier and a text model: once whisper-base is deleted, only the turbo
  // model can take over the speech choice.
  for (const char* id : {"whisper-large-v3-turbo", "lang-id-voxlingua107-ecapa", "whisper-base", "qwen2.5-3b-instruct"})
    stt::testing::install_model(id);
  const auto chosen = call("set_active_model", {{"modelId", "whisper-base"}});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["stt"]["active_provider"], "local.whisper");
  ASSERT_TRUE(call("delete_model", {{"modelId", "whisper-base"}}));
  const auto settings = call("get_settings");
  EXPECT_EQ((*settings)["stt"]["active_model"], "whisper-large-v3-turbo");
  // One announcement comes from the activation and one from the deletion, which also had to move
  // the choice.
  EXPECT_EQ(events_named("settings://changed").size(), 2u);
  // The classifier and the text model are still on disk here, yet the last speech model is refused
  // deletion all the same.
  EXPECT_EQ(call("delete_model", {{"modelId", "whisper-large-v3-turbo"}}),
            platform::CommandReply(std::unexpected(
                std::string("Whisper Large v3 Turbo is the only model you have; download another first"))));
}

// The residency keeper keeps loaded the model chosen now, not the one the launch warmed: a change
// of model or of speech provider in the running application lets the old one go, as a restart
// would. The model files are empty, so the keeper's load fails and its line names the file it tried.
TEST_F(ModelAndRoutingCommands, TheKeeperLoadsTheSpeechModelChosenSinceTheLaunch) {
  struct Row {
    const char* name;
    const char* launch_provider;  // the provider the launch warms for
    const char* command;
    Json args;
  };
  const Row rows[] = {
      {"another model chosen", "local.whisper", "set_active_model", {{"modelId", "whisper-base"}}},
      {"the chosen model deleted", "local.whisper", "delete_model", {{"modelId", "whisper-large-v3-turbo"}}},
      {"a fixed provider chosen after the automatic route", "local.auto", "set_stt_provider",
       {{"provider", "local.whisper"}}},
  };
  AppState& s = app_state(*shell_);
  for (const auto& row : rows) {
    // Installed again for each row, because the deleting row takes the turbo model away and the
    // row after it has to activate that model once more.
    for (const char* id : {"whisper-large-v3-turbo", "whisper-base", "parakeet-tdt-0.6b-v3"})
      stt::testing::install_model(id);
    ASSERT_TRUE(call("set_active_model", {{"modelId", "whisper-large-v3-turbo"}})) << row.name;
    // This row's command changes the provider alone, so whisper-base has to be chosen beforehand
    // for the check after the change to hold.
    if (std::string_view(row.command) == "set_stt_provider") {
      ASSERT_TRUE(call("set_active_model", {{"modelId", "whisper-base"}})) << row.name;
    }
    // Set after the model choices, so that the launch warms for this provider whatever those
    // commands did to it.
    ASSERT_TRUE(call("set_stt_provider", {{"provider", row.launch_provider}})) << row.name;
    auto warm = warmup_services(s);
    commands::warm_local_model_at_launch(warm);

    const auto changed = call(row.command, row.args);
    ASSERT_TRUE(changed) << row.name << ": " << changed.error();
    // In the deleting row nobody names whisper-base: the deletion itself has to pick it, although
    // parakeet-tdt-0.6b-v3 is installed too.
    ASSERT_EQ((*call("get_settings"))["stt"]["active_model"], "whisper-base") << row.name;
    // Capturing starts after the warming and the change, so only lines from the residency pass are
    // searched.
    core::log::Capture logs;
    commands::residency_pass(*s.speech.local, *s.clock);
    std::vector<std::string> tried;
    for (const auto& r : logs.records())
      if (r.message.starts_with("residency: the primary did not load: ")) tried.push_back(r.message);
    // Exactly one attempt is allowed: a second line would mean that the pass had also tried
    // another model.
    ASSERT_EQ(tried.size(), 1u) << row.name;
    EXPECT_NE(tried[0].find("could not load whisper-base"), std::string::npos) << row.name << ": " << tried[0];
  }
}

TEST_F(ModelAndRoutingCommands, RoutingCommandsChangeTheSettingsAndOpenTheLanguagesPage) {
  const auto added = call("add_language", {{"language", "ja-JP"}});
  ASSERT_TRUE(added) << added.error();
  const auto languages = (*added)["stt"]["languages"];
  ASSERT_FALSE(languages.empty());
  // The region is dropped and the language goes to the end of the list: "ja-JP" is kept as "ja".
  EXPECT_EQ(languages.back(), "ja");
  EXPECT_EQ(call("effective_languages"), platform::CommandReply(languages));
  // The plan for a language not saved changes nothing.
  const auto plan = call("routing_plan", {{"languages", {"ko"}}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["set"], Json({"ko"}));
  EXPECT_EQ(call("effective_languages"), platform::CommandReply(languages));

  const auto pinned = call("set_engine_override", {{"language", "ja"}, {"engine", "whisper"}});
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ((*pinned)["stt"]["engine_overrides"], (Json{{"ja", "whisper"}}));
  // An unknown engine is refused by name, even for a language that already has an override.
  EXPECT_EQ(call("set_engine_override", {{"language", "ja"}, {"engine", "turbo"}}),
            platform::CommandReply(std::unexpected(std::string("unknown engine turbo"))));

  const auto signals = call("language_signals");
  ASSERT_TRUE(signals) << signals.error();
  EXPECT_EQ(signals->size(), 4u);
  // What the system reports differs between machines, so only the shape is checked.
  EXPECT_TRUE((*signals)["system"].is_array());

  EXPECT_EQ(call("open_languages"), platform::CommandReply(Json(nullptr)));
  // Exactly one event, carrying no data.
  EXPECT_EQ(events_named("settings://open-languages"), std::vector<std::string>{"null"});
}

}  // namespace
}  // namespace vorbellix::app
