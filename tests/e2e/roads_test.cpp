// The roads of a dictation through the real application, each from its trigger to the text in a GTK
// window and the row in history.sqlite: a held push-to-talk shortcut, a hands-free dictation that
// silence ends, two `vorbellix --toggle` launches, a push-to-talk whose Alt is still held when the
// text is pasted, and the default automatic speech choice. Every run speaks the same sentence; the
// generated model hears the same transcript in any recording, so the text each road must deliver is
// known, and the recording's length in the row tells whether the dictation lasted as long as held.
//
// Then what the application learns from its user: words corrected in the field after a dictation, the
// Insights page after a few dictations, and feedback sent from its page.
//
// VX_E2E_RUNS (default 1) dictations run per road, and VX_E2E_FIGURES names a file that gets one JSON
// line of figures per dictation (bench/e2e reads them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/meeting_scene.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/wait.hpp"

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;

// The time the text gets to arrive after a dictation's end: the first one also loads the speech and
// voice models, which takes the sanitizer build up to 15 s on a quiet machine and more on a busy one.
constexpr auto kTextLimit = 60s;
// How long a finished dictation's text must stay as it is (no key of the road may arrive late).
constexpr auto kSettle = 700ms;
// How late the pipe microphone's audio may reach the application: the pipe holds a second of audio,
// which a sound server starved of CPU has not always read when the dictation stops. A dictation
// that ends early (a stray tap ends a hold at the key repeat's 0.66 s) falls far below even so.
constexpr milliseconds kMicrophoneLag = 1100ms;

// Drives one dictation; the instant its end was given (key released, second launch, speech over), or
// none when the road could not be driven (the failure is recorded already).
using Dictate = std::function<std::optional<Clock::time_point>(Scene&)>;

struct Road {
  std::string name;
  std::string settings;  // merged over the scene's base settings
  Dictate dictate;
  // The shortest recording the road makes besides the speech it holds: a shortcut held this long.
  milliseconds held{0};
  // After its dictations, one more is given its end and the program gets a log-out's termination
  // signal while it transcribes.
  bool log_out_while_transcribing = false;
};

// How long a trigger's recording gets to start: the sanitizer build opens the sound server's stream
// in well under a second on a quiet machine.
constexpr auto kRecordingLimit = 30s;

// Speaks once the recording the trigger started is running (speech before it would not be in the
// recording, and a hands-free one that hears none ends itself); once the sound server has read it,
// the instant the speech had gone into the pipe, or none, the failure recorded, when no recording
// beyond the `before` ones started or the speech did not go in.
std::optional<Clock::time_point> speak_when_recording(Scene& scene, std::size_t before) {
  const bool recording = scene.wait_for_recording(before, kRecordingLimit);
  EXPECT_TRUE(recording) << "the dictation's recording did not start\n" << scene.app_report();
  if (!recording) return std::nullopt;
  scene.pulse().speak(scene.speech());
  const auto spoken = scene.pulse().wait_spoken(15s);
  EXPECT_TRUE(spoken) << "the speech did not go into the pipe source";
  if (!spoken) return std::nullopt;
  // What ends the dictation comes after the speech reached the sound server, not while it waits in
  // the pipe.
  const bool taken = scene.pulse().wait_taken(15s);
  EXPECT_TRUE(taken) << "the sound server did not read the speech from its pipe";
  if (!taken) return std::nullopt;
  return spoken;
}

// Presses Alt+Space and speaks while it is held; the instant Space went down, or none when it could
// not speak. Either way the keys are left down for the caller to let go.
std::optional<Clock::time_point> hold_shortcut_and_speak(Scene& scene) {
  const std::size_t before = scene.recordings_started();
  // A hand's timing: Alt a moment before Space (and, by the callers, let go in reverse).
  scene.keys().press("Alt_L");
  std::this_thread::sleep_for(50ms);
  scene.keys().press("space");
  const auto down = Clock::now();
  if (!speak_when_recording(scene, before)) return std::nullopt;
  return down;
}

// Alt+Space held for 4 s: the server's auto-repeat sends the held Space again and again meanwhile.
std::optional<Clock::time_point> push_to_talk_held(Scene& scene) {
  Keyboard& keys = scene.keys();
  const auto down = hold_shortcut_and_speak(scene);
  if (down) std::this_thread::sleep_until(*down + 4s);
  keys.release("space");
  const auto up = Clock::now();
  std::this_thread::sleep_for(50ms);
  keys.release("Alt_L");
  if (!down) return std::nullopt;
  return up;
}

// Alt+Shift+Space pressed once, then speech, then the silence that ends the dictation by itself.
std::optional<Clock::time_point> hands_free_silence(Scene& scene) {
  const std::size_t before = scene.recordings_started();
  scene.keys().tap({"Alt_L", "Shift_L", "space"}, 150ms);
  return speak_when_recording(scene, before);
}

// `vorbellix --toggle` from a second process starts a hands-free dictation; a second one stops it.
std::optional<Clock::time_point> toggle_second_launch(Scene& scene) {
  const std::size_t before = scene.recordings_started();
  const auto started = scene.launcher({"--toggle"});
  EXPECT_EQ(started, 0) << "the first `vorbellix --toggle` failed";
  if (started != 0) return std::nullopt;
  if (!speak_when_recording(scene, before)) return std::nullopt;
  // The second toggle a moment after the last word, as a user gives it.
  std::this_thread::sleep_for(300ms);
  const auto stop = Clock::now();
  const auto stopped = scene.launcher({"--toggle"});
  EXPECT_EQ(stopped, 0) << "the second `vorbellix --toggle` failed";
  if (stopped != 0) return std::nullopt;
  return stop;
}

// Alt+Space, Space let go after the speech, Alt held on until the dictation reached its paste (its
// history row is written just before) and half a second longer: the paste waits for Alt to be let go
// (a second at most; held longer, the text stays on the clipboard and the dictation says so). The
// server's auto-repeat is off for this road, so a held Space can only be the held shortcut.
std::optional<Clock::time_point> paste_alt_held(Scene& scene) {
  Keyboard& keys = scene.keys();
  EXPECT_TRUE(keys.set_auto_repeat(false));
  const std::size_t rows = scene.history().size();
  const bool spoken = hold_shortcut_and_speak(scene).has_value();
  // Space let go a moment after the last word, as a user does.
  std::this_thread::sleep_for(200ms);
  keys.release("space");
  const auto up = Clock::now();
  if (spoken) (void)testing::poll_until(kTextLimit, [&] { return scene.history().size() != rows; }, 20ms);
  std::this_thread::sleep_for(500ms);
  keys.release("Alt_L");
  keys.set_auto_repeat(true);
  if (!spoken) return std::nullopt;
  return up;
}

const Road kRoads[] = {
    {"push_to_talk_held", "{}", push_to_talk_held, 3500ms},
    {"hands_free_silence", "{}", hands_free_silence},
    {"toggle_second_launch", "{}", toggle_second_launch, 0ms, true},
    {"paste_alt_held", "{}", paste_alt_held},
    // The default speech choice, which plans the engine from the downloaded models: the generated model
    // is the only one.
    {"automatic_route", R"({"stt": {"active_provider": "local.auto"}})", toggle_second_launch},
};

int runs() {
  const char* v = std::getenv("VX_E2E_RUNS");
  const int n = v != nullptr ? std::atoi(v) : 1;
  return n > 0 ? n : 1;
}

// One JSON line of figures per dictation: from the end of its trigger to the text in the window, the
// speech engine's own time (the row's "stt" stage; resampling and the voice trim are its "prepare"),
// and the rest; with the row's stage times as recorded.
void record(const std::string& road, int run, milliseconds to_text, const HistoryRow& row) {
  const char* file = std::getenv("VX_E2E_FIGURES");
  if (file == nullptr || *file == '\0') return;
  nlohmann::json stages = nlohmann::json::parse(row.latency_ms_json.value_or("{}"), nullptr, false);
  if (!stages.is_object()) stages = nlohmann::json::object();
  const auto stage = [&](const char* key) {
    return stages.contains(key) && stages[key].is_number() ? stages[key].get<std::int64_t>() : 0;
  };
  const std::int64_t engine = stage("stt");
  std::ofstream out(file, std::ios::app);
  out << nlohmann::json{{"road", road},          {"run", run},
                        {"to_text_ms", to_text.count()}, {"engine_ms", engine},
                        {"rest_ms", to_text.count() - engine}, {"recording_ms", row.audio_ms.value_or(0)},
                        {"stages_ms", stages}}
             .dump()
      << "\n";
}

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class Roads : public ::testing::TestWithParam<Road> {};

TEST_P(Roads, DeliverTheTextAndTheHistoryRow) {
  const Road& road = GetParam();
  Scene scene(road.name, road.settings);
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  for (int run = 0; run < runs(); ++run) {
    SCOPED_TRACE("dictation " + std::to_string(run + 1));
    ASSERT_TRUE(scene.clear_window()) << scene.app_report();
    ASSERT_TRUE(scene.focus_window()) << "the target window lost the input focus\n" << scene.app_report();
    const auto ended = road.dictate(scene);
    ASSERT_TRUE(ended) << scene.app_report();
    const std::string text = scene.wait_for_text(kDictatedText, kTextLimit);
    const auto arrived = Clock::now();
    ASSERT_EQ(text, kDictatedText) << scene.app_report();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(scene.window_text(), kDictatedText) << "the window's text changed after the dictation";

    // Any recording gives the generated model's text, so the recording's length shows whether the
    // dictation lasted as long as it was held.
    std::vector<HistoryRow> rows;
    (void)testing::poll_until(60s, [&] {
      rows = scene.history();
      return rows.size() > static_cast<std::size_t>(run) && rows.back().audio_ms.has_value();
    }, 50ms);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(run + 1)) << scene.app_report();
    const HistoryRow& row = rows.back();
    const auto speech_ms = static_cast<std::int64_t>(scene.speech().size() * 1000 / PrivatePulse::kRate);
    EXPECT_GE(row.audio_ms.value_or(0), std::max<std::int64_t>(speech_ms, road.held.count()) - kMicrophoneLag.count())
        << "the recording is shorter than the road held it\n" << scene.app_report();
    EXPECT_EQ(row.raw_text, kDictatedText);
    EXPECT_EQ(row.polished_text.value_or(row.raw_text), kDictatedText);
    EXPECT_TRUE(row.injected_ok);
    EXPECT_TRUE(row.stt_provider.value_or("").starts_with("local.")) << row.stt_provider.value_or("no provider");
    record(road.name, run + 1, std::chrono::duration_cast<milliseconds>(arrived - *ended), row);
  }
  if (road.log_out_while_transcribing) {
    ASSERT_TRUE(scene.clear_window()) << scene.app_report();
    ASSERT_TRUE(road.dictate(scene)) << scene.app_report();
    const auto ended = scene.end_app(Ending::Signal);
    EXPECT_FALSE(ended) << *ended;
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, Roads, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return info.param.name; });

// A dictation into the middle of a short field, two words of it then corrected by hand: the edit watch
// finds the pasted stretch between the text around it, keeps the edit and the corrections it teaches
// in the history row, and the Dictionary page, open meanwhile, offers them.
TEST(Learning, AWordCorrectedInTheFieldIsOfferedOnTheDictionaryPage) {
  Scene scene("edit_watch", "{}");
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  AppUi ui;
  const auto pid = scene.app_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(scene.launcher({}), 0) << "the main window did not open";
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Dictionary", 60s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.wait_for_text(*pid, "No suggestions", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(scene.clear_window()) << scene.app_report();
  ASSERT_TRUE(scene.focus_window()) << "the target window lost the input focus\n" << scene.app_report();
  // "note |ok": the caret between the two words, so the dictation lands with text on both sides.
  type_text(scene.keys(), "note ok");
  ASSERT_EQ(scene.wait_for_text("note ok", 5s), "note ok");
  for (int i = 0; i < 2; ++i) scene.keys().tap({"Left"}, 20ms);
  ASSERT_TRUE(toggle_second_launch(scene)) << scene.app_report();
  std::string text;
  ASSERT_TRUE(testing::poll_until(kTextLimit, [&] {
    text = scene.window_text();
    return text.find("cat sat on a mat") != std::string::npos;
  }, 50ms)) << text << "\n" << scene.app_report();
  ASSERT_TRUE(text.starts_with("note ") && text.ends_with("ok")) << text;
  std::vector<HistoryRow> rows;
  ASSERT_TRUE(testing::poll_until(kTextLimit, [&] { return !(rows = scene.history()).empty(); }, 50ms));
  // A hand types on once the paste let go of its Ctrl.
  ASSERT_TRUE(scene.keys().wait_modifiers_up(5s)) << "a modifier stayed down after the paste";

  // The user puts the caret after a word and types over it a new one that begins with a capital.
  std::string edited = text;
  const auto correct = [&](std::string_view word, std::string_view capital, std::string_view rest) {
    const std::size_t at = edited.find(word);
    ASSERT_NE(at, std::string::npos) << edited;
    scene.keys().tap({"Home"}, 20ms);
    for (std::size_t i = 0; i < at + word.size(); ++i) scene.keys().tap({"Right"}, 20ms);
    for (std::size_t i = 0; i < word.size(); ++i) scene.keys().tap({"BackSpace"}, 20ms);
    scene.keys().tap({"Shift_L", capital}, 20ms);
    type_text(scene.keys(), rest);
    std::string upper(capital);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    edited.replace(at, word.size(), upper + std::string(rest));
    ASSERT_EQ(scene.wait_for_text(edited, 5s), edited);
  };
  correct("cat", "k", "at");
  correct("mat", "m", "ad");
  if (HasFatalFailure()) return;

  // The watch keeps what it saw once its minute is over, and the open page shows what it learned.
  EXPECT_TRUE(ui.wait_for_text(*pid, "Add Kat as a term", 90s)) << ui.texts(*pid) << scene.app_report();
  ASSERT_TRUE(testing::poll_until(30s, [&] {
    rows = scene.history();
    return !rows.empty() && rows.back().edited_text.has_value();
  }, 200ms)) << scene.app_report();
  // What lies between "note " and "ok", without the spaces at its ends.
  std::string stretch = edited.substr(5, edited.size() - 7);
  while (stretch.ends_with(' ')) stretch.pop_back();
  EXPECT_EQ(rows.back().edited_text, std::optional<std::string>(stretch));
  const auto corrections = nlohmann::json::parse(rows.back().corrections.value_or("null"), nullptr, false);
  EXPECT_EQ(corrections, nlohmann::json::parse(R"([{"from": "cat", "to": "Kat", "strong": true},
                                                    {"from": "mat", "to": "Mad", "strong": true}])"))
      << rows.back().corrections.value_or("no corrections");

  // One strong correction is enough for a suggestion: one is added as a term, the other turned down.
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Add Kat as a term", 60s)) << ui.texts(*pid);
  // The list is drawn again without that row before the other one is clicked where it now stands.
  ASSERT_TRUE(testing::poll_until(30s, [&] {
    const std::string shown = ui.texts(*pid);
    return shown.find("Add Kat as a term") == std::string::npos && shown.find("Dismiss mat") != std::string::npos;
  }, 100ms)) << ui.texts(*pid);
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Dismiss mat", 60s)) << ui.texts(*pid);
  EXPECT_TRUE(ui.wait_for_text(*pid, "No suggestions", 30s)) << ui.texts(*pid);
  nlohmann::json settings;
  ASSERT_TRUE(testing::poll_until(30s, [&] {
    std::ifstream in(scene.settings_file());
    settings = nlohmann::json::parse(in, nullptr, false);
    if (!settings.is_object()) return false;
    for (const auto& term : settings["dictionary"]["terms"]) {
      if (term.value("term", "") == "Kat") return true;
    }
    return false;
  }, 100ms)) << settings["dictionary"].dump();
  for (const auto& term : settings["dictionary"]["terms"]) {
    if (term.value("term", "") == "Kat") {
      EXPECT_EQ(term["variants"], nlohmann::json::array({"cat"}));
    }
    EXPECT_NE(term.value("term", ""), "Mad");
  }
  EXPECT_EQ(settings["dictionary"]["replacements"], nlohmann::json::array()) << settings["dictionary"].dump();
  // Turned down for good: the page opened afresh still shows no suggestion.
  ASSERT_TRUE(ui.press(*pid, "AXButton", "History", 60s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Dictionary", 60s)) << ui.texts(*pid);
  EXPECT_TRUE(ui.wait_for_text(*pid, "No suggestions", 30s)) << ui.texts(*pid);
}

// A shortcut control on the Settings page, driven with the keyboard: Escape alone leaves it and
// changes nothing, Ctrl+Escape is taken as the new shortcut and stored.
TEST(Pages, EscapeLeavesAShortcutControlAndCtrlEscapeIsTaken) {
  Scene scene("shortcut-escape", "{}");
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  AppUi ui;
  const auto pid = scene.app_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(scene.launcher({}), 0) << "the main window did not open";
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Settings", 60s)) << ui.texts(*pid);
  const auto mark = [&] {
    std::ifstream in(scene.settings_file());
    const auto settings = nlohmann::json::parse(in, nullptr, false);
    return settings.is_object() ? settings["hotkeys"].value("mark", std::string()) : std::string();
  };
  const std::string before = mark();
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Change Mark this moment of the meeting", 60s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.wait_for_text(*pid, "Press the keys", 30s)) << ui.texts(*pid);
  scene.keys().tap({"Escape"});
  const auto left = [&] { return ui.texts(*pid).find("Press the keys") == std::string::npos; };
  EXPECT_TRUE(testing::poll_until(30s, left, 100ms)) << "Escape did not leave the control\n" << ui.texts(*pid);
  EXPECT_EQ(ui.texts(*pid).find("needs at least one modifier"), std::string::npos) << ui.texts(*pid);
  EXPECT_EQ(mark(), before);

  ASSERT_TRUE(ui.press(*pid, "AXButton", "Change Mark this moment of the meeting", 60s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.wait_for_text(*pid, "Press the keys", 30s)) << ui.texts(*pid);
  scene.keys().tap({"Control_L", "Escape"});
  EXPECT_TRUE(testing::poll_until(30s, [&] { return mark() == "Ctrl+Escape"; }, 100ms))
      << mark() << "\n" << ui.texts(*pid);
  EXPECT_TRUE(ui.wait_for_text(*pid, "Ctrl+Esc", 30s)) << ui.texts(*pid);
}

// A few dictations, then the Insights page: the counts of the history rows, the words and the
// speaking speed of the recordings.
TEST(Learning, TheInsightsPageCountsTheDictations) {
  Scene scene("insights", "{}");
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  constexpr int kDictations = 3;
  for (int run = 0; run < kDictations; ++run) {
    SCOPED_TRACE("dictation " + std::to_string(run + 1));
    ASSERT_TRUE(scene.clear_window()) << scene.app_report();
    ASSERT_TRUE(scene.focus_window()) << "the target window lost the input focus\n" << scene.app_report();
    ASSERT_TRUE(toggle_second_launch(scene)) << scene.app_report();
    ASSERT_EQ(scene.wait_for_text(kDictatedText, kTextLimit), kDictatedText) << scene.app_report();
    ASSERT_TRUE(testing::poll_until(kTextLimit, [&] {
      const auto rows = scene.history();
      return rows.size() == static_cast<std::size_t>(run + 1) && rows.back().audio_ms.has_value();
    }, 50ms)) << scene.app_report();
  }
  // The window's program as the desktop knows it, by its desktop entry.
  const fs::path entries = scene.data_root().parent_path() / "applications";
  fs::create_directories(entries);
  std::ofstream(entries / "vx_e2e_target.desktop") << "[Desktop Entry]\nType=Application\nName=Test Target\nExec=true\n";
  AppUi ui;
  const auto pid = scene.app_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(scene.launcher({}), 0) << "the main window did not open";
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Insights", 60s)) << ui.texts(*pid);
  // The applications dictated into, with their words and dictations, as the table's cells.
  const std::string row = "AXTableCell  | Test Target\nAXTableCell  | 18\nAXTableCell  | 3\n";
  EXPECT_TRUE(ui.wait_for_text(*pid, "Test Target", 30s)) << ui.texts(*pid);
  const std::string shown = ui.texts(*pid);
  EXPECT_NE(shown.find(row), std::string::npos) << shown;
  EXPECT_NE(shown.find("AXImage Words per day"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Dictate a few times"), std::string::npos) << shown;
  // The tiles' counts, each under its name, as a screen reader reads them.
  EXPECT_NE(shown.find("AXGroup Dictations: 3 |"), std::string::npos) << shown;
  EXPECT_NE(shown.find("AXGroup Words: 18 |"), std::string::npos) << shown;
  EXPECT_TRUE(screenshot(scene.work() / "insights.png"));
}

// Feedback written on its page goes to the account service with the facts of this computer.
TEST(Learning, FeedbackFromItsPageReachesTheService) {
  testing::FakeServer service;
  service.on("POST", "/feedback", testing::FakeReply::json({{"id", "fb-1"}}));
  const nlohmann::json settings = {{"account", {{"api_base_url", service.url("")}}}};
  Scene scene("feedback", settings.dump());
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  AppUi ui;
  const auto pid = scene.app_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(scene.launcher({}), 0) << "the main window did not open";
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Feedback", 60s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.press(*pid, "AXTextArea", "Message", 60s)) << ui.texts(*pid);
  type_text(scene.keys(), "more languages please");
  ASSERT_TRUE(ui.press(*pid, "AXCheckBox", "Attach the log (personal data is taken out)", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Send", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.wait_for_text(*pid, "Thank you", 30s)) << ui.texts(*pid) << scene.app_report();
  const auto sent = service.requests("POST", "/feedback");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body, nullptr, false);
  std::cerr << body.dump(2) << "\n";
  EXPECT_EQ(body.value("kind", ""), "bug") << body.dump();
  EXPECT_EQ(body.value("message", ""), "more languages please") << body.dump();
  EXPECT_FALSE(body.contains("email")) << body.dump();
  EXPECT_FALSE(body.value("app_version", "").empty()) << body.dump();
  EXPECT_FALSE(body.value("diagnostics", "").empty()) << body.dump();
}

// What a user changes on the pages takes effect at the next dictation, the application running on: a
// replacement and a term on the Dictionary page, a snippet and its shortcut on its page, then in
// Settings the formatting pass switched off, the hold-to-dictate shortcut changed in its picker (the
// new one dictates, the old one no longer does), the spoken language and the microphone.
TEST(Changes, TakeEffectAtTheNextDictation) {
  Scene scene("changes", "{}");
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  AppUi ui;
  const auto pid = scene.app_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(scene.launcher({}), 0) << "the main window did not open";
  // Types `text` into the page's field named `name`.
  const auto fill = [&](std::string_view role, std::string_view name, std::string_view text) {
    ASSERT_TRUE(ui.press(*pid, role, name, 60s)) << ui.texts(*pid);
    type_text(scene.keys(), text);
  };
  // One dictation started and ended by `dictate`, its text `expected` in the window and its row in
  // the history.
  const auto dictation = [&](const Dictate& dictate, std::string_view expected) {
    const std::size_t rows = scene.history().size();
    ASSERT_TRUE(scene.focus_window()) << "the target window did not get the input focus\n" << scene.app_report();
    ASSERT_TRUE(scene.clear_window()) << scene.app_report();
    ASSERT_TRUE(dictate(scene)) << scene.app_report();
    EXPECT_EQ(scene.wait_for_text(expected, kTextLimit), expected) << scene.app_report();
    ASSERT_TRUE(testing::poll_until(kTextLimit, [&] { return scene.history().size() == rows + 1; }, 50ms))
        << scene.app_report();
    ASSERT_TRUE(scene.keys().wait_modifiers_up(5s)) << "a modifier stayed down after the paste";
  };

  ASSERT_TRUE(ui.press(*pid, "AXButton", "Dictionary", 60s)) << ui.texts(*pid);
  fill("AXTextField", "Replace", "cat");
  fill("AXTextField", "With", "dog");
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Add replacement", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.wait_for_text(*pid, "Remove cat", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.press(*pid, "AXTextField", "New term", 60s)) << ui.texts(*pid);
  scene.keys().tap({"Shift_L", "m"}, 20ms);
  type_text(scene.keys(), "att");
  fill("AXTextField", "Heard as", "mat");
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Add term", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.wait_for_text(*pid, "Remove Matt", 30s)) << ui.texts(*pid);
  dictation(toggle_second_launch, "The dog sat on a Matt");
  if (HasFatalFailure()) return;

  // The main window brought back to the front by the launcher, and the keyboard given to the window
  // under the pointer, as a click on a desktop gives it (this display has no window manager).
  const auto back_to_main = [&] {
    ASSERT_EQ(scene.launcher({}), 0) << "the main window did not open";
    scene.keys().focus(1 /* PointerRoot */);
  };
  back_to_main();
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Snippets", 60s)) << ui.texts(*pid);
  fill("AXTextField", "Trigger", "on a");
  fill("AXTextArea", "Snippet text", "under the");
  // Its own shortcut too, which types it where the keyboard is.
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Change the snippet shortcut", 30s)) << ui.texts(*pid);
  scene.keys().tap({"Control_L", "Alt_L", "u"}, 150ms);
  ASSERT_TRUE(ui.wait_for_text(*pid, "Ctrl+Alt+U", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Add snippet", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.wait_for_text(*pid, "Remove on a", 30s)) << ui.texts(*pid);
  ASSERT_TRUE(scene.focus_window()) << "the target window did not get the input focus\n" << scene.app_report();
  ASSERT_TRUE(scene.clear_window()) << scene.app_report();
  scene.keys().tap({"Control_L", "Alt_L", "u"}, 60ms);
  // Pasted as it is, with the space the settings add after a text.
  EXPECT_EQ(scene.wait_for_text("under the ", kTextLimit), "under the ") << scene.app_report();
  ASSERT_TRUE(scene.keys().wait_modifiers_up(5s)) << "a modifier stayed down after the paste";
  dictation(toggle_second_launch, "The dog sat under the Matt");
  if (HasFatalFailure()) return;

  // Settings as the file holds them once the page stored a change.
  const auto stored = [&](const char* pointer, const nlohmann::json& value) {
    return testing::poll_until(30s, [&] {
      std::ifstream in(scene.settings_file());
      const auto doc = nlohmann::json::parse(in, nullptr, false);
      const auto at = nlohmann::json::json_pointer(pointer);
      return doc.is_object() && doc.contains(at) && doc[at] == value;
    }, 50ms);
  };
  back_to_main();
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Settings", 60s)) << ui.texts(*pid);
  ASSERT_TRUE(ui.press(*pid, "", "Format spoken lists, numbers and punctuation", 60s)) << ui.texts(*pid);
  ASSERT_TRUE(stored("/general/smart_formatting", false)) << ui.texts(*pid);
  dictation(toggle_second_launch, "the dog sat under the Matt");
  if (HasFatalFailure()) return;

  // Hold to dictate on Ctrl+Alt+D: Alt+Space is let go and the new keys are taken.
  back_to_main();
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Change Hold to dictate", 60s)) << ui.texts(*pid);
  scene.keys().tap({"Control_L", "Alt_L", "d"}, 150ms);
  ASSERT_TRUE(stored("/hotkeys/primary/combo", "Ctrl+Alt+D")) << ui.texts(*pid);
  ASSERT_TRUE(testing::poll_until(30s, [&] { return !scene.keys().alt_grabbed("space", false); }, 50ms))
      << "Alt+Space is still taken\n" << scene.app_report();
  const std::size_t before = scene.recordings_started();
  const auto hold_new = [](Scene& s) -> std::optional<Clock::time_point> {
    const std::size_t started = s.recordings_started();
    s.keys().press("Control_L");
    s.keys().press("Alt_L");
    s.keys().press("d");
    const auto spoken = speak_when_recording(s, started);
    std::this_thread::sleep_for(200ms);
    s.keys().release("d");
    const auto up = Clock::now();
    s.keys().release("Alt_L");
    s.keys().release("Control_L");
    if (!spoken) return std::nullopt;
    return up;
  };
  // The old keys first, held as for a dictation: they start none.
  ASSERT_TRUE(scene.focus_window());
  scene.keys().tap({"Alt_L", "space"}, 1s);
  dictation(hold_new, "the dog sat under the Matt");
  if (HasFatalFailure()) return;
  EXPECT_EQ(scene.recordings_started(), before + 1) << "Alt+Space still started a recording\n" << scene.app_report();
  EXPECT_EQ(scene.history().back().language, std::optional<std::string>("en"));

  // The spoken language: German, one below English in its list.
  back_to_main();
  ASSERT_TRUE(ui.press(*pid, "AXComboBox", "Spoken language", 60s)) << ui.texts(*pid);
  // The keys go to the list once it is open.
  ASSERT_TRUE(ui.wait_for_text(*pid, "AXTableCell German", 30s)) << ui.texts(*pid);
  scene.keys().tap({"Down"}, 20ms);
  scene.keys().tap({"Return"}, 20ms);
  ASSERT_TRUE(stored("/stt/language", "de")) << ui.texts(*pid);
  dictation(toggle_second_launch, "the dog sat under the Matt");
  if (HasFatalFailure()) return;
  EXPECT_EQ(scene.history().back().language, std::optional<std::string>("de"));

  // The other pipe source as the microphone, two below the system's default in the list: the next
  // recording comes from it.
  back_to_main();
  ASSERT_TRUE(ui.press(*pid, "AXComboBox", "Microphone", 60s)) << ui.texts(*pid);
  const std::string far_source = "Unix FIFO source " + (scene.work() / "pulse" / "far.fifo").string();
  ASSERT_TRUE(ui.wait_for_text(*pid, "AXTableCell " + far_source, 30s)) << ui.texts(*pid);
  scene.keys().tap({"Down"}, 20ms);
  scene.keys().tap({"Down"}, 20ms);
  scene.keys().tap({"Return"}, 20ms);
  ASSERT_TRUE(stored("/audio/input_device", "coreaudio:vx_far")) << [&] {
    std::ifstream in(scene.settings_file());
    return nlohmann::json::parse(in, nullptr, false)["audio"].dump();
  }() << ui.texts(*pid);
  const auto far = [](Scene& s) -> std::optional<Clock::time_point> {
    const std::size_t started = s.recordings_started();
    EXPECT_EQ(s.launcher({"--toggle"}), 0);
    if (!s.wait_for_recording(started, kRecordingLimit)) return std::nullopt;
    s.pulse().speak_far(s.speech());
    const auto spoken = s.pulse().wait_far_spoken(15s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.launcher({"--toggle"}), 0);
    return spoken;
  };
  dictation(far, "the dog sat under the Matt");
  if (HasFatalFailure()) return;
  const std::string log = scene.app_log_text();
  const auto last = log.rfind("recording started: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(log.find("far.fifo", last), std::string::npos) << log.substr(last, 300);
}

}  // namespace
}  // namespace vorbellix::e2e
