/*
 * Drives the settings commands by name through a headless shell, the way a page would, and checks
 * the reply, the stored tree and the side effects together. A factory gives the handlers services
 * that point at the fixture's own members, so a test can seed the settings tree, the pipeline
 * state or the card flag, make a call and read the result back from counters and lists. Each
 * accepted change of the settings passes through one publish hook, which counts it and emits an
 * event. The sound preview is the one part that runs on worker threads, so a pair of promises
 * holds it still while the test acts.
 */
#include "commands/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <utility>

#include <future>

#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/plugins/autostart.hpp"

namespace vorbellix::commands::settings_commands {
namespace {

using core::json::Json;
using namespace std::chrono_literals;

class SettingsCommands : public ::testing::Test {
 protected:
  // The commands are registered on the dispatcher before the shell is built around it, and the
  // shell runs before any test body calls into it. The factory captures this, so the services it
  // hands out work on the fixture's members and die with them.
  void SetUp() override {
    register_settings_commands(*dispatcher_, [this](platform::Shell& app, std::string_view) {
      return std::expected<Services, std::string>(Services{
          .app = app,
          .running = settings::RunningSettings{tree_,
                                               [this, &app](const settings::Settings& s) {
                                                 // Counting and emitting sit in the same hook, so
                                                 // saves_ and changed_events() must rise together; a
                                                 // command that altered the tree without publishing
                                                 // would leave both behind.
                                                 ++saves_;
                                                 app.emit("settings://changed", Json::parse(settings::serialize_settings_ipc(s)));
                                               }},
          .bar_requested_at = bar_,
          .pipeline = pipeline_,
          .card_open = card_open_,
          .refresh_bar = [this](pipeline::BarLook look) { looks_.push_back(std::to_underlying(look)); },
          .refresh_tray = [this] { ++tray_refreshes_; },
          .set_activation_policy = [this](bool dock) { system_.push_back(dock ? "dock on" : "dock off"); },
          .set_content_protection = [this](bool on) { system_.push_back(on ? "hidden" : "shown"); },
          .set_window_appearance = [this](bool dark) { system_.push_back(dark ? "dark" : "light"); },
          .play_cue = [this](std::string_view theme, std::string_view cue, float) {
            // The cue is recorded before the wait below, so once first_cue_ is ready the list
            // already holds it. The hook runs on a worker, hence the lock around the list.
            if (auto g = cues_.lock()) (*g)->push_back(fmt::format("{} {}", theme, cue));
            // A promise can be fulfilled only once, so a second "start" cue in the same fixture
            // would throw std::future_error here. The wait keeps the worker inside the first cue
            // until the test fulfils release_cue_; a preview that is never released would block
            // the join of the workers.
            if (cue == "start") {
              first_cue_.set_value();
              go_on_.wait();
            }
            return true;
          },
          .workers = workers_,
          .clock = *clock_,
      });
    });
    shell_ = vorbellix::testing::headless_shell(
        [&](platform::ShellBuilder& b) { b.invoke_handler(command_handler(dispatcher_)); });
    shell_->run({});
  }

  // Takes the same path for success and refusal: the reply holds either a JSON value or an error
  // text. Arguments default to an empty object, which also serves to test a missing key.
  platform::CommandReply call(std::string name, Json args = Json::object()) {
    return shell_->invoke("main", std::move(name), std::move(args));
  }
  // Returns a copy, so a snapshot taken before a command is not altered by it and can be compared
  // afterwards.
  settings::Settings held() { return settings::settings_snapshot(tree_); }
  // Uses the same serializer as the publish hook, so a reply is compared with the tree in the form
  // the page receives.
  Json held_json() { return Json::parse(settings::serialize_settings_ipc(held())); }
  // Counts over the shell's whole event list, so the result is a total since the fixture was set
  // up and not since the last call.
  std::size_t changed_events() {
    std::size_t n = 0;
    for (const auto& e : shell_->events()) n += e.event == "settings://changed" ? 1 : 0;
    return n;
  }

  // Time moves only when a test advances it, which lets the bar test expect an exact number of
  // milliseconds.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>();
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
  core::Guarded<settings::Settings> tree_{"settings", settings::default_settings()};
  BarTiming bar_{"bar requested"};
  core::Guarded<pipeline::PipelineState> pipeline_{"pipeline", pipeline::PipelineState::Idle};
  std::atomic<bool> card_open_{false};
  int saves_ = 0;
  int tray_refreshes_ = 0;
  // Looks are kept as the enum's underlying numbers, in call order, so a row can state the
  // expected sequence as plain integers.
  std::vector<int> looks_;
  // One list shared by the dock, content protection and appearance hooks, so it shows their order
  // as well as the fact that they ran.
  std::vector<std::string> system_;
  core::Guarded<std::vector<std::string>> cues_{"cues"};
  std::promise<void> first_cue_;
  std::promise<void> release_cue_;
  // Must be declared after release_cue_, because its initializer takes that promise's future. It
  // is shared because wait() may then be called more than once.
  std::shared_future<void> go_on_ = release_cue_.get_future().share();
  core::threads::Workers workers_;  // joined first, before what its threads use
};

TEST_F(SettingsCommands, GetSettingsAnswersTheWholeTree) {
  const auto r = call("get_settings");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, held_json());
  // Reading the settings must not publish them.
  EXPECT_EQ(saves_, 0);
}

// A patch is merged key by key through nested objects, while a list or a plain value replaces what
// was there.
TEST_F(SettingsCommands, UpdateSettingsMergesObjectsAndReplacesTheRest) {
  (*tree_.lock())->polish.favourite_models = {"a/b", "c/d"};
  // Taken after the favourites are seeded, so the later comparison of polish.model shows that a
  // patch inside polish leaves its sibling fields alone.
  const auto before = held();
  struct Row {
    const char* name;
    Json patch;
    std::optional<std::string> error;
  };
  // The rows share one tree and build on each other. The empty patch is accepted and still
  // publishes, so the three accepted rows give three saves; the number and the string are refused
  // before anything is stored.
  const Row rows[] = {
      {"empty patch", Json::object(), std::nullopt},
      {"a list is replaced whole", {{"polish", {{"favourite_models", {"x/y"}}}}}, std::nullopt},
      {"a stored-only field", {{"general", {{"show_in_dock", false}}}}, std::nullopt},
      {"a number", 5, "invalid settings: invalid type: integer `5`, expected struct Settings"},
      {"a string", "x", "invalid settings: invalid type: string \"x\", expected struct Settings"},
  };
  int saves = 0;
  for (const auto& r : rows) {
    const auto got = call("update_settings", {{"patch", r.patch}});
    if (r.error) {
      EXPECT_EQ(got, platform::CommandReply(std::unexpected(*r.error))) << r.name;
      continue;
    }
    ++saves;
    ASSERT_TRUE(got) << r.name << ": " << got.error();
    EXPECT_EQ(*got, held_json()) << r.name;
  }
  EXPECT_EQ(saves_, saves);
  EXPECT_EQ(changed_events(), static_cast<std::size_t>(saves));
  const auto after = held();
  // The stored list was a/b and c/d; the patch leaves only x/y, so the entries are neither
  // appended nor merged.
  EXPECT_EQ(after.polish.favourite_models, std::vector<std::string>{"x/y"});
  EXPECT_EQ(after.polish.model, before.polish.model);
  EXPECT_FALSE(after.general.show_in_dock);
  // Storing show_in_dock through a patch does not call the activation policy hook. The dedicated
  // set_show_in_dock command does, as the setter test shows with "dock off".
  EXPECT_TRUE(system_.empty()) << "the Dock icon is left as it is";
  EXPECT_EQ(call("update_settings"), platform::CommandReply(std::unexpected(std::string(
                                         "invalid args `patch` for command `update_settings`: command update_settings "
                                         "missing required key patch"))));
}

// A reset returns a section to its defaults except for a few fields that record what the user has
// already been through or chosen to suppress.
TEST_F(SettingsCommands, ResetSectionPutsOneSectionBack) {
  {
    // The guard lives only inside these braces. The commands below need the same lock to write the
    // tree, so it has to be released before the first call.
    auto g = *tree_.lock();
    g->general.onboarding_completed = true;
    g->general.suppressed_apps = {"com.example.game"};
    g->general.interface_language = "de";
    g->polish.free_model_offered = true;
    g->polish.favourite_models = {"a/b"};
    g->theme.hud_x = 10.0;
  }
  core::log::Capture cap;
  struct Row {
    const char* name;
    std::string section;
    std::optional<std::string> error;
  };
  // Section names match by exact case, so "General" is refused although "general" works. The tree
  // does have a hotkeys section, but it is refused as well.
  const Row rows[] = {
      {"general keeps onboarding and suppressed apps", "general", std::nullopt},
      {"polish keeps the offer flags", "polish", std::nullopt},
      {"theme", "theme", std::nullopt},
      {"capitalised", "General", "there is no General section to reset"},
      {"a section that cannot be reset", "hotkeys", "there is no hotkeys section to reset"},
  };
  for (const auto& r : rows) {
    const auto got = call("reset_section", {{"section", r.section}});
    if (r.error) {
      EXPECT_EQ(got, platform::CommandReply(std::unexpected(*r.error))) << r.name;
    } else {
      EXPECT_TRUE(got) << r.name;
    }
  }
  const auto s = held();
  EXPECT_TRUE(s.general.onboarding_completed);
  EXPECT_EQ(s.general.suppressed_apps, std::vector<std::string>{"com.example.game"});
  // Not among the kept fields, so "de" goes back to no value, while onboarding_completed in the
  // same section survives.
  EXPECT_EQ(s.general.interface_language, std::nullopt);
  EXPECT_TRUE(s.polish.free_model_offered);
  EXPECT_TRUE(s.polish.favourite_models.empty());
  EXPECT_EQ(s.theme.hud_x, std::nullopt);
  // One publish for each of the three accepted rows and none for the two refused ones.
  EXPECT_EQ(saves_, 3);
  EXPECT_EQ(tray_refreshes_, 0) << "nothing is re-applied";
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "reset the general settings"));
}

TEST_F(SettingsCommands, SettersWriteTheirField) {
  struct Row {
    const char* name;
    std::string command;
    Json args;
    std::function<bool(const settings::Settings&)> holds;
    // Most setters answer the whole new tree; the two set_language rows answer null, though they
    // still store and publish.
    bool answers_null;
  };
  // Order matters in the first two rows: the same call adds openai/gpt and then, finding it
  // present, removes it. Likewise the null language row follows "de", so it proves that a stored
  // value is cleared.
  const Row rows[] = {
      {"favourite added", "toggle_favourite_model", {{"provider", "openai"}, {"model", "gpt"}},
       [](const auto& s) { return s.polish.favourite_models == std::vector<std::string>{"openai/gpt"}; }, false},
      {"favourite removed", "toggle_favourite_model", {{"provider", "openai"}, {"model", "gpt"}},
       [](const auto& s) { return s.polish.favourite_models.empty(); }, false},
      {"regional translate code kept whole", "set_translate_language", {{"code", "pt-BR"}},
       [](const auto& s) { return s.hotkeys.translate_to == "pt-BR"; }, false},
      {"privacy mode", "set_privacy_mode", {{"enabled", true}}, [](const auto& s) { return s.privacy.privacy_mode; },
       false},
      {"blank writing samples", "set_writing_samples", {{"samples", "  \n "}},
       [](const auto& s) { return s.transforms.writing_samples.empty(); }, false},
      {"language", "set_language", {{"language", "de"}}, [](const auto& s) { return s.stt.language == "de"; }, true},
      {"language null", "set_language", {{"language", nullptr}},
       [](const auto& s) { return !s.stt.language.has_value(); }, true},
      {"interface language", "set_interface_language", {{"language", "fr"}},
       [](const auto& s) { return s.general.interface_language == "fr"; }, false},
      {"dock", "set_show_in_dock", {{"enabled", false}}, [](const auto& s) { return !s.general.show_in_dock; }, false},
      {"screen share", "set_hide_from_screen_share", {{"enabled", true}},
       [](const auto& s) { return s.privacy.hide_from_screen_share; }, false},
  };
  for (const auto& r : rows) {
    // Compared per row, so a setter that publishes twice cannot be hidden by another that does not
    // publish.
    const int saves = saves_;
    const auto got = call(r.command, r.args);
    ASSERT_TRUE(got) << r.name << ": " << got.error();
    EXPECT_TRUE(r.holds(held())) << r.name;
    EXPECT_EQ(*got, r.answers_null ? Json(nullptr) : held_json()) << r.name;
    EXPECT_EQ(saves_, saves + 1) << r.name;
  }
  // Only the dock and screen share rows reach a system hook, in row order. The other setters must
  // leave this list alone.
  EXPECT_EQ(system_, (std::vector<std::string>{"dock off", "hidden"}));
  EXPECT_EQ(tray_refreshes_, 1);
}

// The refusals come from different stages: a value that is not on offer, a missing argument, an
// argument of the wrong type and a facility that is absent. None may touch the tree, publish or
// call a system hook.
TEST_F(SettingsCommands, RefusalsChangeNothing) {
  const auto before = held();
  struct Row {
    const char* name;
    std::string command;
    Json args;
    std::string error;
  };
  const Row rows[] = {
      {"unknown translation", "set_translate_language", {{"code", "xx"}}, "no translation into xx"},
      {"missing key", "set_privacy_mode", Json::object(),
       "invalid args `enabled` for command `set_privacy_mode`: command set_privacy_mode missing required key enabled"},
      {"wrong type", "set_show_in_dock", {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_show_in_dock`: invalid type: string \"yes\", expected a boolean"},
      {"no launch-at-login facility", "set_launch_at_login", {{"enabled", true}}, "launch at login is not available"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(call(r.command, r.args), platform::CommandReply(std::unexpected(r.error))) << r.name;
  EXPECT_EQ(held(), before);
  EXPECT_EQ(saves_, 0);
  EXPECT_TRUE(system_.empty());
}

TEST_F(SettingsCommands, APoisonedLockIsReported) {
  try {
    // The guard must still be alive when the exception is thrown, since unwinding past a held
    // guard is what poisons the lock.
    auto g = tree_.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // A write is refused on a poisoned lock, but the read below still answers the tree, which is at
  // its defaults because nothing was changed under the guard.
  EXPECT_EQ(call("set_privacy_mode", {{"enabled", true}}),
            platform::CommandReply(std::unexpected(std::string("settings lock poisoned"))));
  EXPECT_EQ(call("get_settings"), Json::parse(settings::serialize_settings_ipc(settings::default_settings())));
  EXPECT_EQ(saves_, 0);
}

TEST_F(SettingsCommands, PlacementClearsTheDraggedPositionAndPlacesTheBar) {
  {
    // Seeds a dragged position and releases the lock at the closing brace, before the command
    // needs it.
    auto g = *tree_.lock();
    g->theme.hud_x = 100.0;
    g->theme.hud_y = 200.0;
  }
  ASSERT_TRUE(call("set_hud_placement", {{"placement", "bottom_left"}}));
  EXPECT_EQ(held().theme.hud_position, "bottom_left");
  // A dragged position left in place would contradict the chosen corner, so both coordinates must
  // go when a placement is set.
  EXPECT_EQ(held().theme.hud_x, std::nullopt);
  EXPECT_EQ(held().theme.hud_y, std::nullopt);
  EXPECT_EQ(looks_, std::vector<int>{0});
}

TEST_F(SettingsCommands, BarLooks) {
  struct Row {
    const char* name;
    std::string command;
    Json args;
    bool card_up;
    std::vector<int> looks;
  };
  // An open menu gives 3 even while dictating; closing it gives 1 during dictation and 0
  // otherwise. An open card also gives 3 and a closed one 2. When card_open_ is already set,
  // opening a card must not refresh the bar at all.
  const Row rows[] = {
      {"menu open", "set_menu_open", {{"open", true}, {"dictating", true}}, false, {3}},
      {"menu closed while dictating", "set_menu_open", {{"open", false}, {"dictating", true}}, false, {1}},
      {"menu closed", "set_menu_open", {{"open", false}, {"dictating", false}}, false, {0}},
      {"card open", "set_card_open", {{"open", true}}, false, {3}},
      {"card closed", "set_card_open", {{"open", false}}, false, {2}},
      {"a notice card is shown", "set_card_open", {{"open", true}}, true, {}},
  };
  for (const auto& r : rows) {
    // Emptied for each row, so the last row's empty list means that no refresh happened in that
    // call.
    looks_.clear();
    card_open_ = r.card_up;
    EXPECT_EQ(call(r.command, r.args), Json(nullptr)) << r.name;
    EXPECT_EQ(looks_, r.looks) << r.name;
  }
}

TEST_F(SettingsCommands, BarShownLogsOncePerDictationStart) {
  core::log::Capture cap;
  **bar_.lock() = clock_->steady();
  // The start mark was set from the same manual clock, so the logged delay is exactly 55 ms.
  clock_->advance(55ms);
  EXPECT_EQ(call("bar_shown"), Json(nullptr));
  // The second call still answers null but must add no line, which the count of one below checks.
  EXPECT_EQ(call("bar_shown"), Json(nullptr));
  EXPECT_EQ(cap.of("vorbellix_lib::commands").size(), 1u);
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "the bar drew 55 ms after the confirmation"));
}

TEST_F(SettingsCommands, PipelineStateAndWindowAppearance) {
  **pipeline_.lock() = pipeline::PipelineState::Recording;
  EXPECT_EQ(call("pipeline_state"), Json("recording"));
  EXPECT_EQ(call("set_window_appearance", {{"dark", true}}), Json(nullptr));
  EXPECT_EQ(system_, std::vector<std::string>{"dark"});
  // The appearance goes straight to the window hook and is not stored as a setting.
  EXPECT_EQ(saves_, 0);
}

TEST_F(SettingsCommands, ASoundPreviewPlaysOnTheWorkersAndAStopCutsItShort) {
  // A promise hands out its future only once, so it is taken here before the preview starts and
  // can fulfil it.
  auto first = first_cue_.get_future();
  // "Wood" is no known theme in this spelling, so the cue is played from hush, as the last
  // assertion shows.
  EXPECT_EQ(call("preview_sounds", {{"theme", "Wood"}}), Json(nullptr));
  // The command has answered while its worker is still held inside the first cue, so the preview
  // does not block the caller.
  EXPECT_EQ(workers_.size(), 1u);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the first cue never played";
  // Quit arrives while the first cue plays: the pause after it ends at once and no second cue plays.
  workers_.request_stop();
  // Released only after the stop was requested, so the worker is sure to see the stop when it
  // reaches the pause.
  release_cue_.set_value();
  // Joined before the list is read; otherwise a second cue could still arrive after the check.
  workers_.join();
  EXPECT_EQ(**cues_.lock(), std::vector<std::string>{"hush start"});
}

// The lookup is by exact case, so "Wood" falls back to hush just as a nonsense name does.
TEST(SoundThemes, UnknownNamesPlayHush) {
  EXPECT_EQ(theme_name("wood"), "wood");
  EXPECT_EQ(theme_name("Wood"), "hush");
  EXPECT_EQ(theme_name("nonsense"), "hush");
}

}  // namespace
}  // namespace vorbellix::commands::settings_commands
