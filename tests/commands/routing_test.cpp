/*
 * Exercises the page commands that choose speech languages and engines, on settings and an engine
 * slot held in memory. The fixture owns the settings tree, the slot and the language signals, and
 * bundles them into a Services value for the command under test, so a change made by one call is
 * seen by the next. Tests set the signals, run a command, then check its answer, the stored
 * settings and, in places, how often a change was published. Two of the tables run as a sequence
 * in which a row starts from what the previous one left.
 */
#include "commands/routing.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fakes/fake_local_engine.hpp"

namespace vorbellix::commands::routing_commands {
namespace {

using core::json::Json;
using Strings = std::vector<std::string>;
using vorbellix::testing::FakeLocalEngine;

// The signals a language guess starts from, each set by the test.
class RoutingCommands : public ::testing::Test {
 protected:
  // The lambdas capture this and read the members when called, so a signal may still be changed
  // after the bundle is built. language_hint is not set here; the test that needs it fills it in.
  Services services() {
    return Services{
        .running = settings::RunningSettings{tree, [this](const settings::Settings&) { ++published; }},
        .engine = engine,
        .recent_languages = [this] { return recent; },
        .keyboard_language = [this] { return keyboard; },
        .system_languages = [this] { return system; },
        .show_main_window = [this] { steps.push_back("show main"); },
        .emit = [this](std::string_view event, const Json& payload) {
          // Events go into the same list as the window call, so that their order can be checked.
          steps.push_back(std::string(event) + " " + payload.dump());
        },
    };
  }
  // Builds a new bundle for each call; whatever has to last between calls lives in the fixture.
  PageAnswer call(Body body, Json args = Json::object()) {
    auto svc = services();
    return body(svc, args);
  }
  // Needs an answer that holds a value, since -> on an expected holding an error is undefined
  // behaviour.
  static Json json_of(const PageAnswer& a) { return Json::parse(a->text); }
  // Builds the error side of an answer, so a refusal can be compared whole, text included.
  static PageAnswer refused(std::string text) { return std::unexpected(std::move(text)); }
  settings::Settings current() { return settings::settings_snapshot(tree); }
  // Writes to the tree directly and not through RunningSettings, so setting up a test does not
  // raise published. The temporary from lock() lives to the end of the statement, so change runs
  // with the tree locked and must not lock it again.
  void edit(const std::function<void(settings::Settings&)>& change) { change(**tree.lock()); }

  core::Guarded<settings::Settings> tree{"settings", settings::default_settings()};
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>> engine{"engine"};
  Strings recent;
  std::optional<std::string> keyboard;
  Strings system;
  int published = 0;
  std::vector<std::string> steps;
};

// Configured tags win once reduced to base codes: pt-BR and pt_PT merge into pt and x is dropped.
// If none survives, the guess takes history, then system, then keyboard, and stops at three: fr,
// en-GB, fr-CA, de and ru give fr, en, de. The limit does not apply to configured languages, and
// with no signal at all the answer is en.
TEST_F(RoutingCommands, EffectiveLanguagesFollowTheChoiceThenTheSignals) {
  struct Row {
    const char* name;
    Strings configured, recent, system;
    std::optional<std::string> keyboard;
    Strings expected;
  };
  const Row rows[] = {
      {"the system's languages in their order", {}, {}, {"en_US.UTF-8", "de"}, std::nullopt, {"en", "de"}},
      {"nothing at all", {}, {}, {}, std::nullopt, {"en"}},
      {"configured tags reduced, bad ones and repeats dropped", {"pt-BR", "pt_PT", "x"}, {"fr"}, {"de"}, "ru", {"pt"}},
      {"configured ones however many", {"en", "de", "fr", "es"}, {}, {}, std::nullopt, {"en", "de", "fr", "es"}},
      {"history, system, keyboard, up to three", {}, {"fr"}, {"en-GB", "fr-CA", "de"}, "ru", {"fr", "en", "de"}},
      {"the keyboard alone", {}, {}, {}, "uk", {"uk"}},
      {"only bad configured ones leave the guess", {"x", "english"}, {"ja"}, {}, std::nullopt, {"ja"}},
  };
  for (const auto& row : rows) {
    // The list and the three signals are overwritten for each row, so these rows do not depend on
    // their order.
    edit([&](settings::Settings& s) { s.stt.languages = row.configured; });
    recent = row.recent;
    system = row.system;
    keyboard = row.keyboard;
    const auto answer = call(effective_languages);
    ASSERT_TRUE(answer) << row.name;
    EXPECT_EQ(json_of(answer), Json(row.expected)) << row.name;
  }
}

TEST_F(RoutingCommands, SignalsAreShownAsTheyCame) {
  // Compared as text, which fixes the key order too, and shows that missing signals appear as null
  // or an empty list instead of being left out.
  EXPECT_EQ(call(language_signals)->text, R"({"pinned":null,"history":[],"system":[],"keyboard":null})");
  edit([](settings::Settings& s) { s.stt.language = "de"; });
  recent = {"fr", "en"};
  system = {"en-GB", "de_AT"};
  keyboard = "ru";
  EXPECT_EQ(call(language_signals)->text,
            R"({"pinned":"de","history":["fr","en"],"system":["en-GB","de_AT"],"keyboard":"ru"})");
}

TEST_F(RoutingCommands, TheRoutingHintStandsInForTheKeyboardInTheGuessOnly) {
  keyboard = "ru";
  // Built by hand because call() would make a bundle without the hint. add_language runs on it as
  // well, so the guess it keeps is uk from the hint, not ru from the keyboard.
  auto svc = services();
  svc.language_hint = [] { return std::optional<std::string>("uk"); };
  EXPECT_EQ(json_of(effective_languages(svc, Json::object())), Json({"uk"}));
  EXPECT_EQ(json_of(language_signals(svc, Json::object()))["keyboard"], "ru");
  ASSERT_TRUE(add_language(svc, {{"language", "pl"}}));
  EXPECT_EQ(current().stt.languages, (Strings{"uk", "pl"}));
}

// The rows build on each other: after is the whole map once that row has run, so moving a row
// changes what the later ones expect. A refused row repeats the map before it, which proves that
// nothing was written.
TEST_F(RoutingCommands, EngineOverridesArePinnedByBaseCode) {
  struct Row {
    const char* name;
    Json args;
    std::map<std::string, std::string> after;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"a regional tag pins its base code", {{"language", "fr-CA"}, {"engine", "ultra"}}, {{"fr", "ultra"}}, {}},
      {"a second pin replaces the first", {{"language", "FR"}, {"engine", "whisper"}}, {{"fr", "whisper"}}, {}},
      {"another language beside it", {{"language", "ja"}, {"engine", "qwen-q5"}}, {{"fr", "whisper"}, {"ja", "qwen-q5"}}, {}},
      {"an unknown engine", {{"language", "fr"}, {"engine", "turbo"}}, {{"fr", "whisper"}, {"ja", "qwen-q5"}},
       "unknown engine turbo"},
      {"engine names are exact", {{"language", "fr"}, {"engine", "Ultra"}}, {{"fr", "whisper"}, {"ja", "qwen-q5"}},
       "unknown engine Ultra"},
      {"not a language", {{"language", "x"}, {"engine", "ultra"}}, {{"fr", "whisper"}, {"ja", "qwen-q5"}},
       "x is not a language code"},
      {"no engine removes the pin", {{"language", "fr"}}, {{"ja", "qwen-q5"}}, {}},
      {"a null engine too", {{"language", "ja-JP"}, {"engine", nullptr}}, {}, {}},
      {"removing what is not pinned", {{"language", "de"}}, {}, {}},
  };
  // Counts accepted calls. Refusals must not publish, while removing a pin that was not there
  // still does, so six of the nine rows count.
  int changes = 0;
  for (const auto& row : rows) {
    const auto answer = call(set_engine_override, row.args);
    if (row.error) {
      EXPECT_EQ(answer, refused(*row.error)) << row.name;
    } else {
      // The error is read only if the assertion fails, because a streamed message is evaluated on
      // that path alone.
      ASSERT_TRUE(answer) << row.name << ": " << answer.error();
      ++changes;
      EXPECT_EQ(json_of(answer)["stt"]["engine_overrides"], Json(row.after)) << row.name;
    }
    EXPECT_EQ(current().stt.engine_overrides, row.after) << row.name;
    EXPECT_EQ(published, changes) << row.name;
  }
}

TEST_F(RoutingCommands, RoutingTakesOverFromASingleLocalEngineOnly) {
  struct Row {
    const char* name;
    const char* provider;
    const char* after;
    bool slot_emptied;
  };
  const Row rows[] = {
      {"Whisper", "local.whisper", "local.auto", true},
      {"Parakeet", "local.parakeet", "local.auto", true},
      {"Qwen3-ASR", "local.qwen", "local.auto", true},
      {"routing already", "local.auto", "local.auto", false},
      {"a cloud engine only clears the offer", "cloud.deepgram", "cloud.deepgram", false},
  };
  for (const auto& row : rows) {
    // Set again for each row, since the command clears the offer even when it leaves the provider
    // alone.
    edit([&](settings::Settings& s) {
      s.stt.active_provider = row.provider;
      s.stt.routing_offer = true;
    });
    // A new engine per row keeps the unload count at one or zero. The test holds its own pointer,
    // so the count can still be read after the slot is emptied.
    auto in_slot = std::make_shared<FakeLocalEngine>(stt::local::Family::Whisper);
    **engine.lock() = stt::local::SpeechEngineSlot{in_slot};
    const auto answer = call(use_routing);
    ASSERT_TRUE(answer) << row.name;
    EXPECT_EQ(json_of(answer)["stt"]["active_provider"], row.after) << row.name;
    EXPECT_EQ(current().stt.active_provider, row.after) << row.name;
    EXPECT_FALSE(current().stt.routing_offer) << row.name;
    // The inner value is an optional, so this asks whether the slot holds an engine at all.
    EXPECT_EQ(!**engine.lock(), row.slot_emptied) << row.name;
    EXPECT_EQ(in_slot->unloads, row.slot_emptied ? 1 : 0) << row.name;
  }
}

// Rows run in order on one list. The first finds it empty, so the guess en is stored ahead of the
// new de; from then on the stored list is extended and no guess is added.
TEST_F(RoutingCommands, AddingALanguageKeepsTheGuessedOnes) {
  system = {"en_US"};
  struct Row {
    const char* name;
    const char* language;
    Strings after;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"the guess is kept first", "de-AT", {"en", "de"}, {}},
      {"a repeat leaves the list", "de", {"en", "de"}, {}},
      {"appended at the end", "pt_BR", {"en", "de", "pt"}, {}},
      {"not a language", "e", {"en", "de", "pt"}, "e is not a language code"},
      {"four letters are no code", "engl", {"en", "de", "pt"}, "engl is not a language code"},
  };
  for (const auto& row : rows) {
    const auto answer = call(add_language, {{"language", row.language}});
    if (row.error)
      EXPECT_EQ(answer, refused(*row.error)) << row.name;
    else
      EXPECT_EQ(json_of(answer)["stt"]["languages"], Json(row.after)) << row.name;
    EXPECT_EQ(current().stt.languages, row.after) << row.name;
  }
  // Three accepted calls, the repeat of de among them; the two refusals add nothing.
  EXPECT_EQ(published, 3);
  // A chosen list is extended as it stands.
  edit([](settings::Settings& s) { s.stt.languages = {"fr"}; });
  // These would lead the guess if one were made, so their absence from the result shows that a
  // chosen list is not mixed with signals.
  recent = {"ja", "ko"};
  ASSERT_TRUE(call(add_language, {{"language", "es"}}));
  EXPECT_EQ(current().stt.languages, (Strings{"fr", "es"}));
}

// The window has to be shown before the event is sent, and comparing the whole list checks that
// order as well as the null payload.
TEST_F(RoutingCommands, TheLanguagesPageOpensInTheMainWindow) {
  EXPECT_EQ(call(open_languages)->text, "null");
  EXPECT_EQ(steps, (std::vector<std::string>{"show main", "settings://open-languages null"}));
}

}  // namespace
}  // namespace vorbellix::commands::routing_commands
