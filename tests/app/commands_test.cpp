#include "app/commands.hpp"

#include <gtest/gtest.h>

#include "app/background_tasks.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "fakes/temp_home.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {
namespace {

using core::json::Json;

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = vorbellix::testing::headless_shell(
        [&](platform::ShellBuilder& b) { b.invoke_handler(commands::command_handler(dispatcher_)); });
    shell_->run({});
  }
  void TearDown() override { sync::hub::install({}); }
  // The state as the set-up step leaves it: registered, history open, the hub announcing changes.
  AppState& set_up() {
    manage_state(*shell_, std::make_shared<AppState>(settings::default_settings()));
    auto& state = app_state(*shell_);
    open_history(state);
    sync::hub::install(sync::hub::Hooks{.record = {}, .emit = [this](std::string_view e, const Json& p) {
                                          shell_->emit(e, p);
                                        }});
    return state;
  }
  platform::CommandReply call(std::string name, Json args = Json::object()) {
    return shell_->invoke("main", std::move(name), std::move(args));
  }

  vorbellix::testing::TempHome home_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = make_dispatcher();
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

TEST_F(AppCommands, BeforeTheStateExistsCommandsNameWhatIsMissing) {
  const auto r = call("get_settings");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), commands::missing_state_text("get_settings", "vorbellix_lib::AppState"));
}

TEST_F(AppCommands, WhatThisBuildHasIsBound) {
  EXPECT_EQ(dispatcher_->unavailable().size(), 191u);
  for (std::string_view name : dispatcher_->unavailable())
    EXPECT_FALSE(name == "get_settings" || name == "insights" || name == "import_settings" || name == "health_check" ||
                 name == "routing_plan")
        << name;
}

TEST_F(AppCommands, RoutingPlanTakesTheLanguagesArgument) {
  set_up();
  const auto plan = call("routing_plan", {{"languages", {"de-AT", "ja"}}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->at("set"), Json::parse(R"(["de","ja"])"));
  EXPECT_EQ(plan->at("margin_bytes"), 536870912);
  EXPECT_EQ(plan->at("routes").size(), 2u);
  const auto bad = call("routing_plan", {{"languages", "de"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `languages` for command `routing_plan`: ")) << bad.error();
}

TEST_F(AppCommands, NotesAndInsightsReachTheHistoryStore) {
  set_up();
  const auto created = call("create_note");
  ASSERT_TRUE(created) << created.error();
  const auto id = created->is_object() ? created->at("id") : *created;
  struct Row {
    const char* name;
    std::string command;
    Json args;
    std::function<bool(const platform::CommandReply&)> holds;
  };
  const Row rows[] = {
      {"save_note without id", "save_note", {{"body", "x"}},
       [](const auto& r) {
         return r == platform::CommandReply(std::unexpected(std::string(
                         "invalid args `id` for command `save_note`: command save_note missing required key id")));
       }},
      {"save_note with a fractional id", "save_note", {{"id", 1.5}, {"body", "x"}},
       [](const auto& r) { return !r && r.error().starts_with("invalid args `id` for command `save_note`: "); }},
      {"save_note", "save_note", {{"id", id}, {"body", "milk, eggs"}}, [](const auto& r) { return r == Json(nullptr); }},
      {"list_notes with nothing given", "list_notes", {{"search", nullptr}, {"limit", nullptr}},
       [](const auto& r) { return r && r->is_array() && r->size() == 1 && r->at(0).at("body") == "milk, eggs"; }},
      {"insights of an empty history", "insights", Json::object(),
       [](const auto& r) { return r && r->at("total_dictations") == 0 && r->at("average_wpm").is_null(); }},
  };
  for (const auto& r : rows) {
    const auto got = call(r.command, r.args);
    EXPECT_TRUE(r.holds(got)) << r.name << ": " << (got ? got->dump() : got.error());
  }
  const auto text = shell_->invoke_text("main", "insights");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->text.starts_with(R"({"total_dictations":0,"total_words":0,"average_wpm":null,)")) << text->text;
}

TEST_F(AppCommands, SettingsChangesAreSavedAndAnnounced) {
  auto& state = set_up();
  const auto r = call("update_settings", {{"patch", {{"privacy", {{"privacy_mode", true}}}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(settings_snapshot(state).privacy.privacy_mode);
  EXPECT_EQ(r->at("privacy").at("privacy_mode"), true);
  std::size_t announced = 0;
  for (const auto& e : shell_->events()) announced += e.event == "settings://changed" ? 1 : 0;
  EXPECT_EQ(announced, 1u);
  bool saved = false;
  for (const auto& f : std::filesystem::recursive_directory_iterator(home_.root()))
    saved = saved || f.path().filename() == "settings.json";
  EXPECT_TRUE(saved);
  EXPECT_EQ(call("save_scratchpad_geometry", {{"geometry", {{"x", 1}, {"y", 2}, {"width", 300}, {"height", 200}}}}),
            Json(nullptr));
  EXPECT_EQ(settings_snapshot(state).scratchpad.geometry.width, 300.0);
  EXPECT_EQ(call("save_scratchpad_geometry", {{"geometry", {{"x", 1}}}}),
            platform::CommandReply(std::unexpected(std::string(
                "invalid args `geometry` for command `save_scratchpad_geometry`: missing field `y`"))));
}

}  // namespace
}  // namespace vorbellix::app
