// The road of a meeting through the real application, as a user meets it: started from the notetaker
// shortcut, the menu-bar item's menu or the Meetings page; both sides of a call talking (the microphone
// a pipe, the other side played into the output whose monitor the recorder reads, and coming back
// into the microphone as an echo); marks; the stop with its refinement and the notes a fake model
// server on Ollama's address writes; exports read by other programs; `vorbellix mcp` driven by the MCP
// SDK's client; a kill while recording and the restart; transcribing a finished meeting again.
//
// The scenes share one recorded meeting where one serves several checks: the tests of a suite run in
// order in one process, and each needs the ones before it (a test whose predecessor failed is
// skipped, its reason named). Figures go to the log and, when VX_E2E_FIGURES names a file, one JSON
// line per suite to it. Pictures of the Meetings page go to <build>/artifacts/e2e-meeting/.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/meeting_scene.hpp"
#include "fakes/wait.hpp"
#include "fixtures/generated.hpp"
#include "platform/accessibility.hpp"
#include "platform/linux/x11_pasteboard.hpp"

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fx = tests::fixtures;

// Generous, for a sanitizer build on a loaded two-core machine.
constexpr auto kStartLimit = 40s;
constexpr auto kLineLimit = 120s;
constexpr auto kReadyLimit = 240s;
constexpr auto kUiLimit = 60s;
// The title of the bar's window, where its texts are read from.
constexpr std::string_view kBarWindow = "Vorbellix HUD";

// The settings of every meeting scene: the fake model server chosen for the notes and for the assistant
// (which translates live lines), the recording kept as audio.wav, no calendar, no consent message; the
// account features off (with them on, notes need a signed-in account). The refinement is off but where
// a scene turns it on: it reads the whole other side again at the stop, which the scenes about other
// things need not wait for.
constexpr std::string_view kMeetingSettings = R"({
  "account": {"enabled": false},
  "notetaker": {"summary_provider": "ollama", "summary_model": "notes-test", "assistant_provider": "ollama",
                "assistant_model": "notes-test", "keep_audio": true,
                "refine_transcript": false,
                "detect_calls": false, "calendar": false, "remind_seconds": null}
})";

std::int64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a).count();
}

std::int64_t percentile(std::vector<std::int64_t> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

void record_figures(const std::string& scene, const nlohmann::json& figures) {
  std::printf("figures of %s: %s\n", scene.c_str(), figures.dump().c_str());
  const char* file = std::getenv("VX_E2E_FIGURES");
  if (file == nullptr || *file == '\0') return;
  std::ofstream out(file, std::ios::app);
  out << nlohmann::json{{"scene", scene}, {"figures", figures}}.dump() << "\n";
}

// The scenes' waits ask every 50 ms: each question reads the store or the folder of a meeting.
template <class F>
bool wait_for(milliseconds limit, F&& done) {
  return testing::poll_until(limit, std::forward<F>(done), 50ms);
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool is_mark(const StoredLine& l) { return l.text.starts_with("\u2691"); }

std::size_t count_source(const std::vector<StoredLine>& lines, std::string_view source) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const StoredLine& l) {
    return l.source == source && !is_mark(l);
  }));
}

std::string describe(const std::vector<StoredLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += fmt::format("  [{}-{}] {} {}: {}\n", l.start_ms, l.end_ms, l.source, l.speaker, l.text);
  return out;
}

// One meeting scene: the application with the meeting models, the fake model server and the windows
// as the accessibility bus shows them; the meeting it recorded and what the tests learnt on the way.
struct MeetingRun {
  std::unique_ptr<FakeModelServer> models;
  std::unique_ptr<Scene> scene;
  std::unique_ptr<AppUi> ui;
  std::unique_ptr<MeetingStore> store;
  std::string id;
  // The step that failed, for the tests after it.
  std::optional<std::string> broken;
  nlohmann::json figures = nlohmann::json::object();

  std::optional<std::string> open(std::string_view name, std::string_view settings, SceneOptions options) {
    models = std::make_unique<FakeModelServer>();
    if (!models->failure().empty()) return models->failure();
    nlohmann::json doc = nlohmann::json::parse(kMeetingSettings);
    doc.merge_patch(nlohmann::json::parse(settings));
    scene = std::make_unique<Scene>(name, doc.dump(), options);
    if (scene->failure()) return scene->failure();
    store = std::make_unique<MeetingStore>(*scene);
    ui = std::make_unique<AppUi>();
    // The notetaker shortcut is bound by the start-up as well.
    if (!wait_for(30s, [&] { return scene->app_log_text().find("hotkey bound to Alt+Shift+N") != std::string::npos; })) {
      return "the notetaker shortcut was not bound:\n" + scene->app_report();
    }
    return std::nullopt;
  }

  int pid() { return scene->app_pid().value_or(-1); }

  // Waits for a new meeting row with status "recording"; its id.
  std::optional<std::string> wait_recording(std::size_t known, milliseconds limit) {
    std::optional<std::string> found;
    wait_for(limit, [&] {
      const auto rows = store->meetings();
      if (rows.size() > known && rows.back().status == "recording") found = rows.back().id;
      return found.has_value();
    });
    return found;
  }

  // The meeting the start `how` made, `pressed` being when: its row, the start's latency, its files.
  void take_started(Clock::time_point pressed, std::string_view how) {
    const auto found = wait_recording(0, kStartLimit);
    ASSERT_TRUE(found) << "no meeting row with status \"recording\" after " << how << "\n" << scene->app_report();
    id = *found;
    figures["start_latency_ms"] = ms_between(pressed, Clock::now());
    expect_both_files_grow();
  }

  // Both recordings exist and grow at the same pace: two readings a few seconds apart.
  void expect_both_files_grow() {
    const fs::path folder = store->folder(id);
    const fs::path mic = folder / "mic.pcm", system = folder / "system.pcm";
    ASSERT_TRUE(wait_for(kStartLimit, [&] { return size_of(mic) > 0 && size_of(system) > 0; }))
        << "mic.pcm " << size_of(mic) << " bytes, system.pcm " << size_of(system) << " bytes in " << folder << "\n"
        << scene->app_report();
    const auto mic0 = size_of(mic), sys0 = size_of(system);
    // The files are flushed once a second, later on a busy machine: both grow.
    auto mic1 = size_of(mic), sys1 = size_of(system);
    (void)wait_for(kStartLimit, [&] {
      mic1 = size_of(mic);
      sys1 = size_of(system);
      return mic1 > mic0 && sys1 > sys0;
    });
    EXPECT_GT(mic1, mic0) << "mic.pcm does not grow";
    EXPECT_GT(sys1, sys0) << "system.pcm does not grow";
    // Both are 16 kHz 16-bit mono: 32,000 bytes a second. The files are flushed once a second.
    const auto apart = static_cast<std::int64_t>(mic1) - static_cast<std::int64_t>(sys1);
    EXPECT_LE(std::abs(apart), 2 * 32000) << "mic.pcm " << mic1 << " bytes, system.pcm " << sys1 << " bytes";
  }

  // One turn of the user's: speech into the microphone; the instant it ended.
  std::optional<Clock::time_point> say(const std::vector<float>& speech) {
    scene->pulse().speak(speech);
    return scene->pulse().wait_spoken(30s);
  }

  // One turn of the other side's, with its echo; the instant it ended.
  std::optional<Clock::time_point> hear(const std::vector<float>& speech) {
    scene->pulse().speak_far(speech);
    return scene->pulse().wait_far_spoken(30s);
  }

  // Waits for a new line of `source` after `known` of them; the time it took from `since`.
  std::optional<std::int64_t> wait_line(std::string_view source, std::size_t known, Clock::time_point since) {
    std::optional<std::int64_t> delay;
    wait_for(kLineLimit, [&] {
      if (count_source(store->lines(id), source) > known) delay = ms_between(since, Clock::now());
      return delay.has_value();
    });
    return delay;
  }

  // The main window, on the Meetings screen.
  bool open_meetings_screen() {
    if (scene->launcher({}) != 0) return false;
    return ui->press(pid(), "AXButton", "Meetings", kUiLimit);
  }
};

// The tests of a suite share its scene; a test whose predecessor failed is skipped.
#define VX_MEETING_SUITE(Suite, scene_name)                                                                  \
  class Suite : public ::testing::Test {                                                                     \
   protected:                                                                                                \
    static MeetingRun& run() {                                                                               \
      static MeetingRun r;                                                                                   \
      return r;                                                                                              \
    }                                                                                                        \
    void SetUp() override {                                                                                  \
      if (run().broken) GTEST_SKIP() << "an earlier step failed: " << *run().broken;                        \
    }                                                                                                        \
    void TearDown() override {                                                                               \
      if (HasFailure() && !run().broken)                                                                     \
        run().broken = ::testing::UnitTest::GetInstance()->current_test_info()->name();                      \
    }                                                                                                        \
    static void TearDownTestSuite() {                                                                        \
      record_figures(scene_name, run().figures);                                                             \
      run().scene.reset();                                                                                   \
    }                                                                                                        \
  }

// ---- scene 1: the notetaker shortcut, and one meeting that serves the checks after it ---------------

VX_MEETING_SUITE(MeetingFromShortcut, "meeting_shortcut");

TEST_F(MeetingFromShortcut, StartsRecordingBothSides) {
  MeetingRun& r = run();
  const auto failed = r.open("meeting-shortcut", R"({"notetaker": {"refine_transcript": true}})", SceneOptions{.meeting_models = true, .echo_gain = 0.3f, .echo_delay = 150ms});
  ASSERT_FALSE(failed) << *failed;
  const auto pressed = Clock::now();
  r.scene->keys().tap({"Alt_L", "Shift_L", "n"}, 100ms);
  r.take_started(pressed, "the notetaker shortcut");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for(kStartLimit, [&] {
    return r.scene->app_log_text().find("meeting " + r.id + " recording (other side captured") != std::string::npos;
  })) << "the recording does not capture the other side\n" << r.scene->app_report();
  // The bar in its recording look, which the picture shows: at its small size the bar shows its mark
  // and no text, so nothing of it is on the accessibility bus to read.
  EXPECT_TRUE(screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "00-bar-recording.png"));
  // The Meetings screen follows the live lines from here on.
  EXPECT_TRUE(r.open_meetings_screen()) << "the Meetings screen did not open\n" << r.scene->app_report();
}

TEST_F(MeetingFromShortcut, BothSidesTalkLiveWithAMark) {
  MeetingRun& r = run();
  const std::vector<float>& mine = r.scene->speech();
  const std::vector<std::vector<float>> theirs = {far_speech("en+m3", "shall we put the second mat by the door"),
                                                  far_speech("en+f3", "yes and the cat can sleep on it")};
  ASSERT_FALSE(theirs[0].empty() || theirs[1].empty()) << "no speech for the other side (espeak-ng, sox)";
  std::vector<std::int64_t> delays;
  const auto talk_began = Clock::now();
  // Three turns each, a pause of five seconds between turns, so the voice detector closes each one and
  // no turn's words are near another's (the generated model hears the same sentence in every turn, which
  // the refinement would take for an echo of a turn within two and a half seconds).
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(fmt::format("turn {}", turn + 1));
    const std::size_t mic_known = count_source(r.store->lines(r.id), "mic");
    const auto said = r.say(mine);
    ASSERT_TRUE(said) << "the speech did not go into the microphone pipe";
    const auto mic_delay = r.wait_line("mic", mic_known, *said);
    ASSERT_TRUE(mic_delay) << "no live line of the microphone\n" << describe(r.store->lines(r.id)) << r.scene->app_report();
    delays.push_back(*mic_delay);
    if (turn == 0) {
      // The mark shortcut, bound while a meeting records.
      r.scene->keys().tap({"Alt_L", "Shift_L", "m"}, 100ms);
      ASSERT_TRUE(wait_for(kLineLimit, [&] {
        const auto lines = r.store->lines(r.id);
        return std::any_of(lines.begin(), lines.end(), is_mark);
      })) << "the mark shortcut stored no \u2691 line\n" << describe(r.store->lines(r.id)) << r.scene->app_report();
    }
    // The pauses of a conversation: the other side answers a while after the last line.
    std::this_thread::sleep_for(5s);
    const std::size_t system_known = count_source(r.store->lines(r.id), "system");
    const auto heard = r.hear(theirs[static_cast<std::size_t>(turn) % 2]);
    ASSERT_TRUE(heard) << "the other side's speech did not go into its pipe";
    const auto system_delay = r.wait_line("system", system_known, *heard);
    ASSERT_TRUE(system_delay) << "no live line of the other side\n" << describe(r.store->lines(r.id)) << r.scene->app_report();
    delays.push_back(*system_delay);
    // And the next turn comes a while after the other side's.
    std::this_thread::sleep_for(5s);
  }
  r.figures["talk_ms"] = ms_between(talk_began, Clock::now());
  r.figures["live_line_delay_p50_ms"] = percentile(delays, 50);
  r.figures["live_line_delay_p95_ms"] = percentile(delays, 95);
  EXPECT_GE(ms_between(talk_began, Clock::now()), 20000) << "the conversation was shorter than 20 s";

  // "meeting://line" reached the page: its live view shows the lines.
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), "the cat sat on a mat", kUiLimit)) << r.ui->texts(r.pid());
  const auto lines = r.store->lines(r.id);
  EXPECT_GE(count_source(lines, "mic"), 3u) << describe(lines);
  EXPECT_GE(count_source(lines, "system"), 3u) << describe(lines);
  for (const auto& l : lines) {
    if (is_mark(l)) {
      EXPECT_EQ(l.text.find("null"), std::string::npos) << "a mark line reads " << l.text;
    }
  }
  // The other side came back into the microphone at a third of its loudness, 150 ms later. The turns
  // are five seconds apart, so a line of the microphone that overlaps one of the other side's is its echo.
  for (const auto& mine_line : lines) {
    if (mine_line.source != "mic" || is_mark(mine_line)) continue;
    for (const auto& theirs_line : lines) {
      if (theirs_line.source != "system") continue;
      EXPECT_FALSE(mine_line.start_ms < theirs_line.end_ms + 1000 && theirs_line.start_ms - 500 < mine_line.end_ms)
          << "a microphone line during the other side's turn is its echo\n" << describe(lines);
    }
  }
}

TEST_F(MeetingFromShortcut, StopWritesTheNotes) {
  MeetingRun& r = run();
  // The page while the meeting records.
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), "Stop notes", kUiLimit)) << r.ui->texts(r.pid());
  EXPECT_TRUE(screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "01-meetings-recording.png"));

  std::vector<std::int64_t> live_ids;
  for (const auto& l : r.store->lines(r.id)) {
    if (l.source == "system") live_ids.push_back(l.id);
  }
  const auto model_busy_before = r.models->busy();
  const auto pressed = Clock::now();
  r.scene->keys().tap({"Alt_L", "Shift_L", "n"}, 100ms);
  std::optional<StoredMeeting> m;
  ASSERT_TRUE(wait_for(kReadyLimit, [&] {
    m = r.store->meeting(r.id);
    return m && (m->status == "ready" || m->status == "failed");
  })) << "the meeting did not finish (status " << (m ? m->status : "none") << ")\n" << r.scene->app_report();
  r.figures["stop_to_notes_ms"] = ms_between(pressed, Clock::now());
  r.figures["model_server_ms"] = (r.models->busy() - model_busy_before).count();
  ASSERT_EQ(m->status, "ready") << m->detail.value_or("") << "\n" << r.scene->app_report();
  EXPECT_TRUE(m->ended_at);
  EXPECT_TRUE(m->has_system_audio);
  EXPECT_EQ(m->title, FakeModelServer::kTitle);
  EXPECT_NE(m->summary.value_or("").find("The cat sat on a mat."), std::string::npos) << m->summary.value_or("(none)");
  const auto todos = r.store->todos(r.id);
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].title, FakeModelServer::kAction);
  const auto lines = r.store->lines(r.id);
  EXPECT_GE(count_source(lines, "mic"), 3u) << describe(lines);
  EXPECT_GE(count_source(lines, "system"), 3u) << describe(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), is_mark)) << describe(lines);
  // The stop writes the meeting's search row: its transcript can be searched.
  EXPECT_TRUE(r.store->searchable(r.id, "cat sat")) << "the finished meeting's transcript is not in its search row";
  // The refinement read the other side's recording again and wrote its lines in place of the live ones
  // their words match; every line of the other side carries a voice it found ("Them" when it found one,
  // "Speaker N" when several).
  const std::string refined = "meeting " + r.id + ": transcript refined in";
  EXPECT_NE(r.scene->app_log_text().find(refined), std::string::npos) << r.scene->app_report();
  std::size_t written = 0;
  for (const auto& l : lines) {
    if (l.source != "system") continue;
    if (std::find(live_ids.begin(), live_ids.end(), l.id) == live_ids.end()) ++written;
    EXPECT_TRUE(l.speaker == "Them" || (l.speaker.starts_with("Speaker ") && l.speaker.size() > 8)) << describe(lines);
  }
  EXPECT_GE(written, 3u) << "the refinement wrote no lines of the other side\n" << describe(lines);
  // The recording is kept as one stereo file, written after the status, and the spool files go.
  const fs::path folder = r.store->folder(r.id);
  EXPECT_TRUE(wait_for(kReadyLimit, [&] { return size_of(folder / "audio.wav") > 44u && !fs::exists(folder / "mic.pcm"); }))
      << "audio.wav " << size_of(folder / "audio.wav") << " bytes, mic.pcm " << (fs::exists(folder / "mic.pcm") ? "kept" : "gone");

  // The page after the stop shows the title, the notes and the action item.
  ASSERT_TRUE(r.open_meetings_screen());
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), std::string(FakeModelServer::kTitle), kUiLimit)) << r.ui->texts(r.pid());
  EXPECT_TRUE(screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "02-meetings-ready.png"));
}

TEST_F(MeetingFromShortcut, McpServesTheMeeting) {
  MeetingRun& r = run();
  const fs::path sdk = fx::source_dir() / "web" / "node_modules" / "@modelcontextprotocol" / "sdk";
  ASSERT_TRUE(fs::exists(sdk / "dist" / "esm" / "client" / "index.js")) << "the MCP SDK is not installed in " << sdk;
  const fs::path out = r.scene->work() / "mcp.json";
  const fs::path script = fx::source_dir() / "tests" / "e2e" / "mcp_client.mjs";
  const auto began = Clock::now();
  const auto code = run_program({"/bin/sh", "-c",
                                 fmt::format("node '{}' '{}' '{}' '{}' 'cat sat' > '{}' 2> '{}.err'", script.string(),
                                             sdk.string(), VX_E2E_LAUNCHER, r.id, out.string(), out.string())},
                                r.scene->work() / "mcp.log", 120s);
  r.figures["mcp_ms"] = ms_between(began, Clock::now());
  ASSERT_EQ(code, 0) << testing::read_text(out.string() + ".err");
  const auto doc = nlohmann::json::parse(testing::read_text(out), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << testing::read_text(out);
  const std::vector<std::string> expected{"search_meetings", "list_projects", "list_meetings", "get_meeting",
                                          "list_action_items"};
  for (const auto& name : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(doc["calls"].contains(name)) << doc["tools"].dump();
    const auto& result = doc["calls"][name];
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    const std::string text = result.dump();
    // The meeting comes back by its id in the lists, as its Markdown document from get_meeting.
    if (name == "get_meeting") {
      EXPECT_NE(text.find(FakeModelServer::kTitle), std::string::npos) << text;
    } else if (name != "list_projects") {
      EXPECT_NE(text.find(r.id), std::string::npos) << text;
    }
  }
  EXPECT_NE(doc["calls"]["get_meeting"].dump().find("cat sat"), std::string::npos);
  EXPECT_NE(doc["calls"]["list_action_items"].dump().find(std::string(FakeModelServer::kAction)), std::string::npos);
}


// The meeting's export in each format, saved through the page's Export… and the save dialog (its name
// field given the whole path, as a user may type it), then read by another program.
struct ExportCase {
  const char* format;  // the option's label in "Export format"
  int position;        // its place in the list
  const char* file;
};

TEST_F(MeetingFromShortcut, ExportsOpenInOtherPrograms) {
  MeetingRun& r = run();
  ASSERT_TRUE(r.ui->click_text(r.pid(), std::string(FakeModelServer::kTitle), kUiLimit)) << r.ui->texts(r.pid());
  auto format = r.ui->find(r.pid(), "", "Export format", kUiLimit);
  ASSERT_TRUE(format) << "the meeting's page has no export\n" << r.ui->texts(r.pid());
  const fs::path folder = fs::path("/tmp") / fmt::format("vx-e2e-export-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const ExportCase cases[] = {{"Markdown", 0, "meeting.md"},
                              {"Word", 1, "meeting.docx"},
                              {"Plain text", 2, "meeting.txt"},
                              {"Subtitles (SubRip)", 3, "meeting.srt"}};
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.format);
    // The save dialog proposes the meeting's title with the chosen format's extension: the page's own
    // word that the choice took. On a busy machine the list may open only after the keys meant for it
    // were typed, and the choice stays as it was; the dialog is then closed and the choice made again.
    const std::string proposed = fmt::format("{}{}", FakeModelServer::kTitle, fs::path(c.file).extension().string());
    const fs::path target = folder / c.file;
    for (int attempt = 1;; ++attempt) {
      // The list opens on a click, under the pointer, so the button's release may already choose an
      // entry; Escape closes it with the list focused, where Home and the arrow keys choose.
      format = r.ui->find(r.pid(), "", "Export format", kUiLimit);
      ASSERT_TRUE(format && AppUi::click(format));
      // Left as a pause: the keys below are meant for the opened list, and its opening is not to be
      // seen from here (a count of the display's unmanaged windows never saw it come). One that
      // opens too late is a choice that stays as it was, which the loop makes again.
      std::this_thread::sleep_for(500ms);
      r.scene->keys().tap({"Escape"});
      r.scene->keys().tap({"Home"});
      for (int at = 0; at < c.position; ++at) r.scene->keys().tap({"Down"});
      ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Export\u2026", kUiLimit)) << r.ui->texts(r.pid());
      const bool dialog = r.ui->wait_for_role(r.pid(), "AXFileChooser", kUiLimit);
      if (!dialog) (void)screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "export-no-dialog.png");
      ASSERT_TRUE(dialog) << "no save dialog\n" << r.ui->texts(r.pid()) << r.scene->app_report();
      if (r.ui->wait_for_text(r.pid(), proposed, 10s)) break;
      ASSERT_LT(attempt, 3) << "the save dialog never proposed " << proposed << "\n" << r.ui->texts(r.pid());
      r.scene->keys().tap({"Escape"});
      ASSERT_TRUE(wait_for(kUiLimit, [&] { return !r.ui->wait_for_role(r.pid(), "AXFileChooser", 0ms); }))
          << "the save dialog did not close\n" << r.ui->texts(r.pid());
    }
    // Its window says what it saves, in its title bar and to a screen reader.
    EXPECT_TRUE(r.ui->find(r.pid(), "AXFileChooser", "Export meeting", kUiLimit)) << r.ui->texts(r.pid());
    // Left as a pause: when the shown dialog starts taking the keys is not to be seen from here (the X
    // input focus stays where it was, and the accessibility bus names no focused element in it).
    std::this_thread::sleep_for(500ms);
    r.scene->keys().tap({"Control_L", "a"});
    type_text(r.scene->keys(), target.string());
    r.scene->keys().tap({"Return"});
    ASSERT_TRUE(wait_for(kUiLimit, [&] { return size_of(target) > 0; }))
        << target << " was not written (" << size_of(target) << " bytes)\n" << r.ui->texts(r.pid()) << r.scene->app_report();
    EXPECT_TRUE(r.ui->wait_for_text(r.pid(), "Saved to " + target.string(), kUiLimit)) << r.ui->texts(r.pid());
  }
  const std::string md = testing::read_text(folder / "meeting.md");
  EXPECT_NE(md.find(FakeModelServer::kTitle), std::string::npos) << md;
  EXPECT_NE(md.find("The cat sat on a mat"), std::string::npos) << md;
  EXPECT_NE(testing::read_text(folder / "meeting.txt").find("The cat sat on a mat"), std::string::npos);
  // Word: python-docx opens the document and reads its paragraphs.
  const fs::path docx_text = r.scene->work() / "docx.txt";
  EXPECT_EQ(run_program({"/usr/bin/python3", "-c",
                         "import sys, docx\n"
                         "d = docx.Document(sys.argv[1])\n"
                         "print('\\n'.join(p.text for p in d.paragraphs))",
                         (folder / "meeting.docx").string()},
                        docx_text, 60s),
            0)
      << testing::read_text(docx_text);
  EXPECT_NE(testing::read_text(docx_text).find(FakeModelServer::kTitle), std::string::npos) << testing::read_text(docx_text);
  // SubRip: ffprobe reads it as subtitles.
  const fs::path probe = r.scene->work() / "srt-probe.txt";
  EXPECT_EQ(run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "default=nw=1",
                         (folder / "meeting.srt").string()},
                        probe, 60s),
            0)
      << testing::read_text(probe);
  EXPECT_NE(testing::read_text(probe).find("codec_name=subrip"), std::string::npos) << testing::read_text(probe);
  // Word again, by pandoc's reader (standalone, or the Title paragraph goes into metadata unshown).
  const fs::path pandoc_text = r.scene->work() / "docx-pandoc.txt";
  EXPECT_EQ(run_program({"pandoc", "--standalone", "-f", "docx", "-t", "plain", (folder / "meeting.docx").string()}, pandoc_text, 60s), 0)
      << testing::read_text(pandoc_text);
  EXPECT_NE(testing::read_text(pandoc_text).find(FakeModelServer::kTitle), std::string::npos) << testing::read_text(pandoc_text);
  EXPECT_NE(testing::read_text(pandoc_text).find("The cat sat on a mat"), std::string::npos) << testing::read_text(pandoc_text);
  // And by LibreOffice, converting it to text headless with a profile of its own. CI leaves it out
  // (a quarter of a gigabyte installed); a machine that has it checks the file with it too.
  const fs::path soffice = "/usr/bin/soffice";
  if (fs::exists(soffice)) {
    const fs::path out = r.scene->work() / "libreoffice";
    const auto began = Clock::now();
    EXPECT_EQ(run_program({soffice.string(), "-env:UserInstallation=file://" + (r.scene->work() / "lo-profile").string(),
                           "--headless", "--convert-to", "txt:Text", "--outdir", out.string(),
                           (folder / "meeting.docx").string()},
                          r.scene->work() / "libreoffice.log", 120s),
              0)
        << testing::read_text(r.scene->work() / "libreoffice.log");
    r.figures["libreoffice_read_ms"] = ms_between(began, Clock::now());
    const std::string converted = testing::read_text(out / "meeting.txt");
    EXPECT_NE(converted.find(FakeModelServer::kTitle), std::string::npos)
        << converted << testing::read_text(r.scene->work() / "libreoffice.log");
    EXPECT_NE(converted.find("The cat sat on a mat"), std::string::npos) << converted;
  } else {
    std::printf("LibreOffice is not installed here: the Word file was read by python-docx and pandoc only\n");
  }
  // Nothing the exports left is empty (a fall-back beside a file included).
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    EXPECT_GT(size_of(entry.path()), 0u) << entry.path() << " was written empty";
  }
  fs::remove_all(folder, ec);
}

TEST_F(MeetingFromShortcut, TranscribeAgainReadsBothChannels) {
  MeetingRun& r = run();
  const fs::path wav = r.store->folder(r.id) / "audio.wav";
  const auto wav_bytes = size_of(wav);
  const auto began = Clock::now();
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Transcribe again", kUiLimit)) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->wait_for_text(r.pid(), "Transcribed again.", kReadyLimit)) << r.ui->texts(r.pid()) << r.scene->app_report();
  std::optional<StoredMeeting> m;
  ASSERT_TRUE(wait_for(kReadyLimit, [&] {
    m = r.store->meeting(r.id);
    return m && m->status == "ready";
  })) << (m ? m->status : "none");
  r.figures["transcribe_again_ms"] = ms_between(began, Clock::now());
  const auto lines = r.store->lines(r.id);
  EXPECT_GE(count_source(lines, "mic"), 3u) << describe(lines);
  EXPECT_GE(count_source(lines, "system"), 3u) << describe(lines);
  // The user's mark is no part of the audio: it outlives the new transcript.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), is_mark)) << describe(lines);
  EXPECT_EQ(size_of(wav), wav_bytes) << "audio.wav changed or went";
  EXPECT_TRUE(screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "04-meeting-transcribed-again.png"));
}

// A project made on the Projects screen, the meeting filed into it there, and the whole project saved
// as one Markdown file through Save as Markdown… and the save dialog.
TEST_F(MeetingFromShortcut, ProjectSavesAsMarkdown) {
  MeetingRun& r = run();
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Projects", kUiLimit)) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->press(r.pid(), "AXTextField", "Project name", kUiLimit)) << r.ui->texts(r.pid());
  // The page takes the click and then the keys, in the order the display sent them.
  type_text(r.scene->keys(), "cat/q3");
  ASSERT_TRUE(wait_for(kUiLimit, [&] {
    const auto field = r.ui->find(r.pid(), "AXTextField", "Project name", 0ms);
    return field && field->text("AXValue") == "cat/q3";
  })) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Create project", kUiLimit)) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "cat/q3", kUiLimit)) << r.ui->texts(r.pid());
  // The project page lists the meeting among those not filed yet; filing it takes it into the project.
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "File", kUiLimit)) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->find(r.pid(), "AXButton", "Take out", kUiLimit)) << r.ui->texts(r.pid());

  const fs::path folder = fs::path("/tmp") / fmt::format("vx-e2e-project-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const fs::path target = folder / "project.md";
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Save as Markdown\u2026", kUiLimit)) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->wait_for_role(r.pid(), "AXFileChooser", kUiLimit)) << "no save dialog\n" << r.ui->texts(r.pid());
  // The dialog, under its own title, proposes the project's name, its slash made a hyphen.
  EXPECT_TRUE(r.ui->find(r.pid(), "AXFileChooser", "Save project as Markdown", kUiLimit)) << r.ui->texts(r.pid());
  // It belongs to the main window: the window manager keeps it above that window.
  std::optional<std::string> owner;
  EXPECT_TRUE(wait_for(kUiLimit, [&] { return (owner = transient_owner("Save project as Markdown")).has_value(); }));
  EXPECT_EQ(owner.value_or("no such window"), "Vorbellix");
  ASSERT_TRUE(r.ui->wait_for_text(r.pid(), "cat-q3.md", kUiLimit)) << r.ui->texts(r.pid());
  // Left as a pause: when the shown dialog starts taking the keys is not to be seen from here.
  std::this_thread::sleep_for(500ms);
  r.scene->keys().tap({"Control_L", "a"});
  type_text(r.scene->keys(), target.string());
  r.scene->keys().tap({"Return"});
  ASSERT_TRUE(wait_for(kUiLimit, [&] { return size_of(target) > 0; }))
      << target << " was not written\n" << r.ui->texts(r.pid()) << r.scene->app_report();
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), "Saved to " + target.string(), kUiLimit)) << r.ui->texts(r.pid());

  // The project's heading, its open action item with its meeting's title, then the meeting's own
  // Markdown after a rule.
  const std::string md = testing::read_text(target);
  EXPECT_TRUE(md.starts_with("# cat/q3\n\n## Open action items\n\n- [ ] ")) << md;
  EXPECT_NE(md.find(fmt::format("{} \u2014 {}\n", FakeModelServer::kAction, FakeModelServer::kTitle)), std::string::npos) << md;
  EXPECT_NE(md.find(fmt::format("\n---\n\n# {}\n\n## Meeting Info\n\n", FakeModelServer::kTitle)), std::string::npos) << md;
  EXPECT_NE(md.find("- Project: cat/q3\n"), std::string::npos) << md;
  EXPECT_NE(md.find("\n## Transcript\n\n"), std::string::npos) << md;
  fs::remove_all(folder, ec);

  // Copied, the same text is on the desktop's clipboard for another program to paste.
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Copy as Markdown", kUiLimit)) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->wait_for_text(r.pid(), "Copied the project as Markdown", kUiLimit)) << r.ui->texts(r.pid());
  auto clipboard = platform::linux_x11::make_x11_pasteboard();
  ASSERT_TRUE(clipboard) << clipboard.error().message();
  std::optional<std::string> copied;
  EXPECT_TRUE(wait_for(kUiLimit, [&] { return (copied = (*clipboard)->read_text()) == md; }))
      << copied.value_or("nothing on the clipboard");
}

// ---- scene 2: the Meetings page's Start notes (start_meeting through the dispatcher), the question
// before the length limit, live translation ------------------------------------------------------------

VX_MEETING_SUITE(MeetingFromPage, "meeting_page");

TEST_F(MeetingFromPage, StartsFromTheMeetingsPage) {
  MeetingRun& r = run();
  // One minute at most: the "ending soon" question comes at once (two minutes ahead of the limit).
  const auto failed = r.open("meeting-page", R"({"notetaker": {"max_minutes": 1}})",
                             SceneOptions{.meeting_models = true});
  ASSERT_FALSE(failed) << *failed;
  ASSERT_TRUE(r.open_meetings_screen()) << "the Meetings screen did not open\n" << r.scene->app_report();
  const auto pressed = Clock::now();
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Start notes", kUiLimit)) << r.ui->texts(r.pid());
  r.take_started(pressed, "Start notes");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), "Stop notes", kUiLimit)) << "the page does not show its recording look";
}

TEST_F(MeetingFromPage, EndingSoonQuestionAndExtend) {
  MeetingRun& r = run();
  const std::string question = "The notes stop in 1 minute";
  ASSERT_TRUE(r.ui->wait_for_text(r.pid(), question, kLineLimit)) << r.ui->texts(r.pid()) << r.scene->app_report();
  // The bar and the live view both ask.
  const std::string shown = r.ui->texts(r.pid());
  std::size_t asked = 0;
  for (auto at = shown.find(question); at != std::string::npos; at = shown.find(question, at + 1)) ++asked;
  EXPECT_GE(asked, 2u) << shown;
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "30 more minutes", kUiLimit)) << shown;
  // Past the minute the meeting would have had: still recording.
  const fs::path mic = r.store->folder(r.id) / "mic.pcm";
  ASSERT_TRUE(wait_for(120s, [&] { return size_of(mic) > 70u * 32000u; }))
      << "mic.pcm holds " << size_of(mic) << " bytes\n" << r.scene->app_report();
  const auto m = r.store->meeting(r.id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, "recording") << "the extended meeting stopped at its first limit\n" << r.scene->app_report();
}

TEST_F(MeetingFromPage, LiveTranslationReachesThePage) {
  MeetingRun& r = run();
  // French from the live view's "Translate into" list (its entries are on the accessibility bus).
  auto french = r.ui->find(r.pid(), "AXMenuItem", "French", kUiLimit);
  ASSERT_TRUE(french && french->perform("AXPress")) << r.ui->texts(r.pid());
  // The choice has taken when the live view names the engine that translates.
  ASSERT_TRUE(r.ui->wait_for_text(r.pid(), "Translated with", kUiLimit)) << "French was chosen, but no translation started\n"
                                                                            << r.ui->texts(r.pid()) << r.scene->app_report();
  const std::vector<float> theirs = far_speech("en+m3", "shall we put the second mat by the door");
  for (int turn = 0; turn < 3; ++turn) {
    const std::size_t known = count_source(r.store->lines(r.id), "system");
    const auto heard = r.hear(theirs);
    ASSERT_TRUE(heard);
    ASSERT_TRUE(r.wait_line("system", known, *heard)) << describe(r.store->lines(r.id)) << r.scene->app_report();
    // The other side pauses before it says the next line.
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), std::string(FakeModelServer::kTranslated), kLineLimit)) << r.ui->texts(r.pid());
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), "Not translated.", kLineLimit)) << r.ui->texts(r.pid());
  EXPECT_GE(r.models->seen("translate"), 3);
  EXPECT_TRUE(screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "03-meetings-translation.png"));
}

TEST_F(MeetingFromPage, AModelThatFailsStopsTranslationWithNoLineLeftWaiting) {
  MeetingRun& r = run();
  // Japanese, which the model fails at every time: the lines so far go to it again, and one more is said.
  auto japanese = r.ui->find(r.pid(), "AXMenuItem", "Japanese", kUiLimit);
  ASSERT_TRUE(japanese && japanese->perform("AXPress")) << r.ui->texts(r.pid());
  const std::size_t known = count_source(r.store->lines(r.id), "system");
  const auto heard = r.hear(far_speech("en+m3", "and the third mat goes under the window"));
  ASSERT_TRUE(heard);
  ASSERT_TRUE(r.wait_line("system", known, *heard)) << describe(r.store->lines(r.id)) << r.scene->app_report();
  // Two failed calls in a row stop it, and the live view says so.
  ASSERT_TRUE(r.ui->wait_for_text(r.pid(), "Translation stopped.", kLineLimit))
      << r.ui->texts(r.pid()) << r.scene->app_report();
  // Nothing will answer the lines any more: none shows as being translated or offers a retry, and the
  // French lines are no translation into Japanese.
  std::string shown;
  const bool settled = wait_for(kUiLimit, [&] {
    shown = r.ui->texts(r.pid());
    return shown.find("Translating") == std::string::npos && shown.find("Not translated.") == std::string::npos &&
           shown.find(FakeModelServer::kTranslated) == std::string::npos;
  });
  EXPECT_TRUE(settled) << shown;
  EXPECT_TRUE(screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "03-meetings-translation-stopped.png"));
  // The list no longer holds the stopped language as chosen: choosing Japanese again asks the model
  // once more, with the lines so far.
  const int asked = r.models->seen("translate");
  auto again = r.ui->find(r.pid(), "AXMenuItem", "Japanese", kUiLimit);
  ASSERT_TRUE(again && again->perform("AXPress")) << r.ui->texts(r.pid());
  EXPECT_TRUE(wait_for(kLineLimit, [&] { return r.models->seen("translate") > asked; }))
      << "Japanese was chosen again, but the model was not asked\n" << r.ui->texts(r.pid()) << r.scene->app_report();
}

TEST_F(MeetingFromPage, AQuestionDuringTheMeetingReadsWhatWasSaidSoFar) {
  MeetingRun& r = run();
  // The live view's catch-up, from the latest lines.
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "What did I miss?", kUiLimit)) << r.ui->texts(r.pid());
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), std::string(FakeModelServer::kCaughtUp), kUiLimit))
      << r.ui->texts(r.pid()) << r.scene->app_report();
  // The recording meeting's row in the list, then its page's question box.
  ASSERT_TRUE(r.ui->click_text(r.pid(), " words \u00b7 ", kUiLimit)) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Ask about this meeting", kUiLimit)) << r.ui->texts(r.pid());
  auto box = r.ui->find(r.pid(), "", "Your question", kUiLimit);
  ASSERT_TRUE(box && AppUi::click(box)) << r.ui->texts(r.pid());
  type_text(r.scene->keys(), "where is the cat");
  r.scene->keys().tap({"Return"});
  // The model was given the lines stored while the meeting records.
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), std::string(FakeModelServer::kAnswer), kUiLimit))
      << r.ui->texts(r.pid()) << r.scene->app_report();
  EXPECT_GE(r.models->seen("ask"), 1);
  EXPECT_TRUE(screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "03-meetings-ask-while-recording.png"));
}

TEST_F(MeetingFromPage, StoppingWhileTranslatingEndsTheMeeting) {
  MeetingRun& r = run();
  // French again, which the model can do: the lines so far go to it once more.
  auto french = r.ui->find(r.pid(), "AXMenuItem", "French", kUiLimit);
  ASSERT_TRUE(french && french->perform("AXPress")) << r.ui->texts(r.pid());
  ASSERT_TRUE(r.ui->wait_for_text(r.pid(), std::string(FakeModelServer::kTranslated), kLineLimit))
      << r.ui->texts(r.pid()) << r.scene->app_report();
  ASSERT_TRUE(r.ui->press(r.pid(), "AXButton", "Stop notes", kUiLimit)) << r.ui->texts(r.pid());
  std::optional<StoredMeeting> m;
  ASSERT_TRUE(wait_for(kReadyLimit, [&] {
    m = r.store->meeting(r.id);
    return m && (m->status == "ready" || m->status == "failed");
  })) << "the meeting did not finish (status " << (m ? m->status : "none") << ")\n" << r.scene->app_report();
  EXPECT_EQ(m->status, "ready") << m->detail.value_or("") << "\n" << r.scene->app_report();
  // The live view, its language list with it, goes with the recording.
  std::string shown;
  EXPECT_TRUE(wait_for(kUiLimit, [&] {
    shown = r.ui->texts(r.pid());
    return shown.find("Translate into") == std::string::npos && shown.find("Start notes") != std::string::npos;
  })) << shown;
}

// ---- scene 3: the menu-bar item's "Take meeting notes", a kill while recording and the restart ------

VX_MEETING_SUITE(MeetingFromMenu, "meeting_menu");

TEST_F(MeetingFromMenu, StartsFromTheMenu) {
  MeetingRun& r = run();
  const auto failed = r.open("meeting-menu", R"({"notetaker": {"refine_transcript": true}})", SceneOptions{.meeting_models = true});
  ASSERT_FALSE(failed) << *failed;
  const fs::path script = fx::source_dir() / "tests" / "e2e" / "click-menu-entry.sh";
  const auto pressed = Clock::now();
  ASSERT_EQ(run_program({script.string(), std::to_string(r.pid()), "Take meeting notes"}, r.scene->work() / "menu.log", 90s), 0)
      << testing::read_text(r.scene->work() / "menu.log");
  r.take_started(pressed, "the menu's entry");
  if (HasFatalFailure()) return;
}

TEST_F(MeetingFromMenu, KilledWhileRecordingIsFinishedAtRestart) {
  MeetingRun& r = run();
  const std::size_t known = count_source(r.store->lines(r.id), "mic");
  const auto said = r.say(r.scene->speech());
  ASSERT_TRUE(said);
  ASSERT_TRUE(r.wait_line("mic", known, *said)) << r.scene->app_report();
  const auto heard = r.hear(far_speech("en+f3", "yes and the cat can sleep on it"));
  ASSERT_TRUE(heard);
  ASSERT_TRUE(r.wait_line("system", 0, *heard)) << r.scene->app_report();
  const fs::path folder = r.store->folder(r.id);
  const auto mic_bytes = size_of(folder / "mic.pcm");
  const auto lines_before = r.store->lines(r.id);
  r.scene->kill_app();
  EXPECT_EQ(r.store->meeting(r.id)->status, "recording");

  const auto restarted = Clock::now();
  const auto failed = r.scene->restart_app();
  ASSERT_FALSE(failed) << *failed;
  std::optional<StoredMeeting> m;
  ASSERT_TRUE(wait_for(kReadyLimit, [&] {
    m = r.store->meeting(r.id);
    return m && m->status == "ready";
  })) << "the interrupted meeting was not finished (status " << (m ? m->status : "none") << ")\n" << r.scene->app_report();
  r.figures["restart_to_ready_ms"] = ms_between(restarted, Clock::now());
  EXPECT_NE(r.scene->app_log_text().find("meeting " + r.id + ": finishing after an interrupted session"), std::string::npos);
  const auto lines = r.store->lines(r.id);
  EXPECT_GE(count_source(lines, "mic"), count_source(lines_before, "mic")) << describe(lines);
  EXPECT_GE(count_source(lines, "system"), 1u) << describe(lines);
  // The audio is kept: as audio.wav (mic.pcm's length in stereo frames at least) or in its spool files.
  const auto wav = size_of(folder / "audio.wav");
  EXPECT_TRUE(wav >= 44 + 2 * mic_bytes || size_of(folder / "mic.pcm") >= mic_bytes)
      << "audio.wav " << wav << " bytes, mic.pcm was " << mic_bytes << " bytes";
}

// ---- scene 4: a call the watcher detects ----------------------------------------------------------

VX_MEETING_SUITE(MeetingFromCall, "meeting_call");

std::unique_ptr<CallWindow>& call_window() {
  static std::unique_ptr<CallWindow> w;
  return w;
}

TEST_F(MeetingFromCall, ADetectedCallOpensTheCardAndTakesNotes) {
  MeetingRun& r = run();
  const auto failed = r.open("meeting-call", R"({"notetaker": {"detect_calls": true, "stop_when_call_ends": true}})",
                             SceneOptions{.meeting_models = true});
  ASSERT_FALSE(failed) << *failed;
  const auto opened = Clock::now();
  call_window() = std::make_unique<CallWindow>("Meet - abc-defg-hij - Google Chrome", r.scene->pulse().server(), r.scene->work());
  ASSERT_TRUE(call_window()->ok()) << "the call's window or its recorder did not start";
  auto take = r.ui->find(r.pid(), "AXButton", "Take notes", 60s);
  ASSERT_TRUE(take) << "the bar's call card did not open\n" << r.ui->texts(r.pid()) << r.scene->app_report();
  r.figures["call_to_card_ms"] = ms_between(opened, Clock::now());
  // The card's texts in the bar's window, as a screen reader reads them: the call's app (the window's
  // title names no meeting of its own), the question and its two buttons.
  const std::string card = r.ui->texts(r.pid(), kBarWindow);
  for (const std::string_view text : {"Call in Chromium", "Take notes of this call?", "AXButton Take notes", "AXButton Close"})
    EXPECT_NE(card.find(text), std::string::npos) << text << " is not on the card\n" << card;
  EXPECT_TRUE(screenshot(fs::path(VX_E2E_MEETING_ARTIFACTS) / "05-call-card.png"));
  const auto pressed = Clock::now();
  ASSERT_TRUE(AppUi::click(take) || take->perform("AXPress"));
  r.take_started(pressed, "the call card's Take notes");
  if (HasFatalFailure()) return;
  // The card gives way to the recording look.
  EXPECT_TRUE(r.ui->wait_for_text(r.pid(), "Recording ", kUiLimit, kBarWindow)) << r.ui->texts(r.pid(), kBarWindow);
  EXPECT_TRUE(wait_for(kUiLimit, [&] { return r.ui->texts(r.pid(), kBarWindow).find("Take notes") == std::string::npos; }))
      << "the card stays on the bar\n" << r.ui->texts(r.pid(), kBarWindow);
}

TEST_F(MeetingFromCall, ClosingTheCallEndsTheMeeting) {
  MeetingRun& r = run();
  const auto said = r.say(r.scene->speech());
  ASSERT_TRUE(said);
  ASSERT_TRUE(r.wait_line("mic", 0, *said)) << r.scene->app_report();
  const auto closed = Clock::now();
  call_window()->close();
  std::optional<StoredMeeting> m;
  ASSERT_TRUE(wait_for(kReadyLimit, [&] {
    m = r.store->meeting(r.id);
    return m && m->ended_at.has_value();
  })) << "the meeting did not end with its call\n" << r.scene->app_report();
  r.figures["call_end_to_stop_ms"] = ms_between(closed, Clock::now());
  EXPECT_TRUE(wait_for(kReadyLimit, [&] {
    m = r.store->meeting(r.id);
    return m && m->status == "ready";
  })) << (m ? m->status : "none");
  call_window().reset();
}

// A log-out while a meeting's notes are being written: the program ends cleanly, the meeting's row
// kept for the next start to finish.
TEST_F(MeetingFromCall, ALogOutWhileTheNotesAreWrittenEndsTheProgramCleanly) {
  MeetingRun& r = run();
  const std::size_t known = r.store->meetings().size();
  r.scene->keys().tap({"Alt_L", "Shift_L", "n"}, 100ms);
  const auto found = r.wait_recording(known, kStartLimit);
  ASSERT_TRUE(found) << "the notetaker shortcut started no meeting\n" << r.scene->app_report();
  r.id = *found;
  const auto said = r.say(r.scene->speech());
  ASSERT_TRUE(said);
  ASSERT_TRUE(r.wait_line("mic", 0, *said)) << r.scene->app_report();
  r.scene->keys().tap({"Alt_L", "Shift_L", "n"}, 100ms);
  std::optional<StoredMeeting> m;
  ASSERT_TRUE(wait_for(kUiLimit, [&] {
    m = r.store->meeting(r.id);
    return m && m->status != "recording";
  })) << "the meeting did not stop\n" << r.scene->app_report();
  const auto ended = r.scene->end_app(Ending::Signal);
  EXPECT_FALSE(ended) << *ended;
  m = r.store->meeting(r.id);
  EXPECT_TRUE(m) << "the meeting's row is gone";
}

}  // namespace
}  // namespace vorbellix::e2e
