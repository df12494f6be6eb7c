// Inside the call while a meeting records: speakers, the mute follower and toggle, the consent
// poster, the call watcher, the calendar link and the notetaker's call commands.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "db/query.hpp"
#include "fakes/meeting_services.hpp"
#include "fakes/wait.hpp"
#include "meeting/calls/call_fixture.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/commands/call_commands.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/fixture.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::meeting::testing {
namespace {

using namespace std::chrono_literals;
using calls::CallPlatform;
using calls::MuteState;

// The scripted application list and the loaded fixture trees both use this process id. The call
// helpers need the two to agree, because a tree under another id would be a call app that is not
// running.
constexpr std::int32_t kCallPid = 60;

// A null second field means the label must be refused. Surrounding spaces are trimmed before
// judging, so "  Dana Lee " gives "Dana Lee", while one letter, a time, a control's words and the
// user's own "You" or "Вы" give no name.
TEST(CallSpeakerNames, LabelsThatAreNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Dana Lee ", "Dana Lee"}, {"Ян", "Ян"},      {"Unmute", nullptr},      {"Share screen", nullptr}, {"You", nullptr},
      {"Dana (You)", nullptr},     {"D", nullptr},     {"12:30 — 4", nullptr},   {"Вы", nullptr},
  };
  for (const auto& [label, name] : cases)
    EXPECT_EQ(calls::participant_name(label), name ? std::optional<std::string>(name) : std::nullopt) << label;
  // The upper length limit is inclusive: 60 characters still make a name and 61 do not.
  EXPECT_EQ(calls::participant_name(std::string(61, 'a')), std::nullopt);
  EXPECT_EQ(calls::participant_name(std::string(60, 'a')), std::string(60, 'a'));
}

// Zoom puts the name either after an "active speaker" prefix, in any case and followed by a colon
// or comma, or before "is speaking" or "talking". A label that says "You are speaking" gives
// nothing even though it goes on to name Dana, and a tile without a speaking word is no speaker at
// all.
TEST(CallSpeakerNames, ZoomLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"Active speaker: Dana Lee, video on", "Dana Lee"},
      {"ACTIVE SPEAKER, Sam", "Sam"},
      {"Dana Lee is speaking", "Dana Lee"},
      {"Sam Roe, talking", "Sam Roe"},
      {"You are speaking, active speaker: Dana", nullptr},
      {"Dana Lee, video on", nullptr},
  };
  for (const auto& [label, name] : cases)
    EXPECT_EQ(calls::zoom_speaker(label), name ? std::optional<std::string>(name) : std::nullopt) << label;
}

// Joins the scripted call desktop to the meetings fixture and installs both into one Meetings.
// Most tests run the loops on the test's own thread and steer them from on_sleep_. That hook is
// also what ends such a loop, so a test whose hook never ends the meeting would not return.
class InCallTest : public CallDesktopOn<MeetingsFixture> {
 protected:
  // The base goes first because it creates ax_, apps_ and stats_, which the rest of the setup
  // hands on or fills in.
  void SetUp() override {
    CallDesktopOn<MeetingsFixture>::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    // The lambda builds a fresh CallSystem per call around the same shared desktop, so trees and
    // hooks that a test sets later are still seen.
    meetings_.calls.install_call_system([this] { return system(); });
    shell_ = vorbellix::testing::headless_shell();
    // Settings are returned by value at the time of the question, so a test changes behaviour by
    // writing settings_ and need not install anything again.
    fake_.effects->on_settings = [this] { return settings_; };
    // This copies the services as they are now. A member of services_ replaced after this point
    // would not reach meetings_.
    session::install_services(meetings_, std::make_shared<const session::MeetingServices>(services_));
    std::lock_guard<std::mutex> l(apps_->m);
    apps_->apps.push_back({kCallPid, "org.chromium.chromium", "Chromium"});
  }
  void TearDown() override {
    // As quitting does: the watcher's thread is one of the workers, stopped and joined with them.
    workers_.join();
    // Empties the running slot for tests that left a meeting in it. It comes after the join so
    // that no watcher thread is still working with that meeting.
    end_meeting();
    CallDesktopOn<MeetingsFixture>::TearDown();
  }
  // A meeting in the running slot, as a start leaves it.
  std::shared_ptr<session::MeetingSession> run_meeting(const std::string& id, std::optional<std::int32_t> call_pid,
                                                       std::optional<std::string> platform = std::nullopt) {
    // The row has to exist before the platform update below, which would otherwise match nothing
    // and leave the platform unset.
    add({id});
    if (platform) {
      EXPECT_TRUE(db::execute(conn(), "UPDATE meetings SET platform = ?2 WHERE id = ?1", {id, *platform}));
    }
    auto s = std::make_shared<session::MeetingSession>();
    s->state.meeting_id = id;
    // Starting ten seconds before the fixture's present gives readings a known place in the
    // meeting: kNowMs - (kNowMs - 10'000) = 10'000 ms.
    s->state.started_at = kNowMs - 10'000;
    s->state.call_pid = call_pid;
    // The slot and the caller share the session, so a test can still inspect its state after
    // end_meeting has emptied the slot.
    if (auto g = meetings_.session.lock()) (*g)->running = s;
    return s;
  }
  // Emptying the slot is how the loops learn that their meeting is over. Sleep hooks call this on
  // the looping thread, so code under test must not hold the session lock while it sleeps.
  void end_meeting() {
    if (auto g = meetings_.session.lock()) (*g)->running.reset();
  }
  // Sets the known call directly, as if the watcher had found it, for tests that run no watcher.
  void detect_call(CallPlatform platform, std::int32_t pid = kCallPid) {
    meetings_.calls.set_call(calls::detect::DetectedCall{platform, "Chromium", "org.chromium.chromium", pid, std::nullopt, std::nullopt, std::nullopt});
  }
  // Returns the payloads of one event in the order they were sent. An event sent with nothing to
  // tell has the text "null", which still counts as an entry.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == name) out.push_back(e.text);
    return out;
  }
  // Polls in real time, for conditions that the watcher's thread brings about. It gives up after
  // ten seconds, so callers must assert the result.
  template <class Pred>
  bool wait_for(Pred done) {
    return vorbellix::testing::poll_until(10s, done, 5ms);
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  ::vorbellix::testing::FakeMeetingServices fake_;
  session::MeetingServices& services_ = fake_.services;
  settings::Settings settings_ = settings::default_settings();
  Meetings meetings_;
  // After the meetings, so that its threads are joined before the state they use goes.
  core::threads::Workers workers_;
};

// Each load puts its tree under the same process id and replaces the one before. The quiet class
// alone marks a silent participant, but it does not silence one who also has the other class.
TEST_F(InCallTest, SpeakingParticipantsOfEachCallApp) {
  auto meet = load_app(kCallPid, "meet_in_call.json");
  // Dana's indicator carries both classes; Ana's has neither; Sam's only the quiet one.
  EXPECT_EQ(calls::speaking_names(*meet, CallPlatform::GoogleMeet), (std::vector<std::string>{"Ana", "Dana Lee"}));
  auto teams = load_app(kCallPid, "teams_in_call.json");
  EXPECT_EQ(calls::speaking_names(*teams, CallPlatform::Teams), (std::vector<std::string>{"Lee Park"}));
  auto zoom = load_app(kCallPid, "zoom_in_call.json");
  EXPECT_EQ(calls::speaking_names(*zoom, CallPlatform::Zoom), (std::vector<std::string>{"Dana Lee", "Sam Roe"}));
  // Webex has no reader, so even a tree full of speakers gives an empty list rather than an error.
  EXPECT_TRUE(calls::speaking_names(*zoom, CallPlatform::Webex).empty());
}

// The loop sleeps first, then checks the meeting, then reads. Four sleeps therefore give three
// readings, because the fourth sleep ends the meeting before its reading is taken. Sam Roe speaks
// in the fixture but is listed as the user's own name, so only Dana Lee is logged.
TEST_F(InCallTest, TheSpeakerThreadLogsReadingsWithoutTheUsersOwnNameAndEndsWithItsMeeting) {
  load_app(kCallPid, "zoom_in_call.json");
  run_meeting("m1", kCallPid, "zoom");
  auto log = std::make_shared<session::CallSpeakerLog>();
  log->own_names = {"Sam Roe"};
  int passes = 0;
  on_sleep_ = [&](std::chrono::milliseconds) {
    if (++passes == 4) end_meeting();
  };
  calls::watch_active_speaker(meetings_, meetings_.calls, {"m1", "zoom", log});
  ASSERT_EQ(log->readings.size(), 3u);
  EXPECT_EQ(log->readings[0].names, (std::vector<std::string>{"Dana Lee"}));
  EXPECT_EQ(log->readings[0].meeting_ms, 10'000);
  // Waits are added up instead of slept, so this fixes the pause at 500 ms: four of them make 2000
  // ms.
  EXPECT_EQ(slept_ms_.load(), 4 * 500);
}

// Missing call and unreadable call differ here: with no process id nothing is logged, while a
// Webex call logs a reading with no names. Eleven sleeps with the last one ending the meeting
// leave ten readings.
TEST_F(InCallTest, WithoutACallNoReadingIsStoredAndAWebexCallStoresEmptyOnes) {
  run_meeting("m1", std::nullopt);
  auto log = std::make_shared<session::CallSpeakerLog>();
  int passes = 0;
  on_sleep_ = [&](std::chrono::milliseconds) {
    if (++passes == 11) end_meeting();
  };
  calls::watch_active_speaker(meetings_, meetings_.calls, {"m1", std::nullopt, log});
  EXPECT_TRUE(log->readings.empty());
  run_meeting("m2", kCallPid, "webex");
  // The hook still holds this counter by reference. Left at 11 it would go on to 12 and never
  // equal 11 again, and the second loop would not end.
  passes = 0;
  calls::watch_active_speaker(meetings_, meetings_.calls, {"m2", "webex", log});
  ASSERT_EQ(log->readings.size(), 10u);
  EXPECT_TRUE(log->readings[0].names.empty());
}

// A button's label usually names what pressing it would do, so "Turn on microphone" means muted
// and "Mikrofon stummschalten" means unmuted. Words such as "currently muted" tell the state
// itself and are taken as they stand.
TEST_F(InCallTest, MicrophoneControlsInTheListedLanguages) {
  struct Case {
    const char* role;
    const char* label;
    const char* id;
    // Empty means that no microphone control was recognised, which is different from a control
    // whose state is unknown. The window field holds what plain text in the window says and never
    // comes from a button.
    std::optional<MuteState> control;
    MuteState window;
  };
  // The two "Mute" rows differ only in their id. The bare word could belong to some other control,
  // so it counts only when the id ties it to the microphone.
  const Case cases[] = {
      {"AXButton", "Turn on microphone", "", MuteState::Muted, MuteState::Unknown},
      {"AXButton", "Микрофон: включить", "", MuteState::Muted, MuteState::Unknown},
      {"AXButton", "Mikrofon stummschalten", "", MuteState::Unmuted, MuteState::Unknown},
      {"AXToggle", "麦克风 静音", "", MuteState::Unmuted, MuteState::Unknown},
      {"AXButton", "Mute", "", std::nullopt, MuteState::Unknown},
      {"AXButton", "Mute", "microphone-button", MuteState::Unmuted, MuteState::Unknown},
      {"AXStaticText", "You are Currently Unmuted", "", std::nullopt, MuteState::Unmuted},
      {"AXButton", "Audio, currently muted", "", MuteState::Muted, MuteState::Unknown},
      {"AXStaticText", "Your microphone is off", "", std::nullopt, MuteState::Muted},
  };
  for (const Case& c : cases) {
    core::json::Json button = {{"role", c.role}, {"description", c.label}};
    // The id is left out when empty, so those rows test an element without the attribute rather
    // than one with a blank value.
    if (*c.id) button["id"] = c.id;
    core::json::Json tree = {{"role", "AXApplication"},
                             {"windows", {{{"role", "AXWindow"}, {"title", "Zoom Meeting"}, {"children", {button}}}}}};
    auto app = TreeElement::from_json(tree, stats_);
    {
      std::lock_guard<std::mutex> l(ax_->m);
      ax_->apps[kCallPid] = app;
    }
    const auto read = calls::call_mute_control(system(), kCallPid, CallPlatform::Zoom);
    EXPECT_EQ(read.control_state, c.control) << c.label;
    // The control and its state must come together: a pointer without a state, or a state without
    // something to press, fails here.
    EXPECT_EQ(read.control != nullptr, c.control.has_value()) << c.label;
    EXPECT_EQ(read.window_state, c.window) << c.label;
  }
  // A window text overrides the button's reading in the follower; the Meet fixture shows no text.
  load_app(kCallPid, "meet_in_call.json");
  EXPECT_EQ(calls::call_mute_control(system(), kCallPid, CallPlatform::GoogleMeet).control_state, MuteState::Unmuted);
  // The Meet tree is still loaded, so this result comes from the platform having no reader and not
  // from a missing application.
  EXPECT_TRUE(calls::call_mute_control(system(), kCallPid, CallPlatform::Webex).unreachable);
}

// Runs the follower on this thread. The second sleep changes the button's label and the third ends
// the meeting, which leaves a pass in between to notice the change.
TEST_F(InCallTest, TheMuteFollowerKeepsTheMeetingInStep) {
  auto zoom = load_app(kCallPid, "zoom_in_call.json");
  auto s = run_meeting("m1", kCallPid, "zoom");
  int passes = 0;
  on_sleep_ = [&](std::chrono::milliseconds) {
    // The desktop serves this same tree object, so editing the attribute in place is what the
    // follower's next reading sees.
    if (++passes == 2) zoom->find("AXRole", "AXButton")->set_attr("AXDescription", "Unmute my audio, currently muted");
    if (passes == 3) end_meeting();
  };
  calls::watch_call_mute(*shell_, meetings_, meetings_.calls, {"m1", "zoom"});
  // The slot is empty by now, and the state is read through the session pointer the test kept. The
  // atomic mute flag checked below has to agree with mic_muted in the state.
  EXPECT_EQ(s->state.call_muted, true);
  EXPECT_TRUE(s->state.mic_muted);
  EXPECT_TRUE(s->state.call_can_toggle);
  EXPECT_EQ(s->state.call_platform, "zoom");
  EXPECT_TRUE(s->mute->load());
  // Two changes, two announcements.
  EXPECT_EQ(events("meeting://active").size(), 2u);
}

// With no call to press, toggling flips own_mute, and the meeting counts as muted while either
// own_mute or call_muted is set.
TEST_F(InCallTest, TheToggleFallsBackToTheProgramsOwnMute) {
  EXPECT_EQ(commands::toggle_mic_blocking(*shell_, meetings_).error(), "no meeting is being recorded");
  EXPECT_EQ(commands::post_consent_blocking(meetings_).error(), "no meeting is being recorded");
  // Refused commands must not announce anything, which also lets the count at the end of the test
  // start from zero.
  EXPECT_TRUE(events("meeting://active").empty());
  auto s = run_meeting("m1", std::nullopt);
  EXPECT_EQ(commands::post_consent_blocking(meetings_).error(), "no call was found for this meeting");
  auto muted = commands::toggle_mic_blocking(*shell_, meetings_);
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->mic_muted);
  EXPECT_TRUE(s->own_mute);
  EXPECT_TRUE(s->mute->load());
  auto unmuted = commands::toggle_mic_blocking(*shell_, meetings_);
  EXPECT_FALSE(unmuted->mic_muted);
  EXPECT_FALSE(s->own_mute);
  // Muted in the call and not pressable: the own flag clears but the meeting stays muted.
  s->state.call_muted = true;
  // Sets up both reasons for being muted at once. The toggle turns own_mute from true to false,
  // but call_muted is still true, so mic_muted stays true.
  s->state.mic_muted = true;
  s->own_mute = true;
  auto still = commands::toggle_mic_blocking(*shell_, meetings_);
  EXPECT_FALSE(s->own_mute);
  EXPECT_TRUE(still->mic_muted);
  // One announcement for each of the three toggles that succeeded.
  EXPECT_EQ(events("meeting://active").size(), 3u);
}

// The toggle presses the button, waits 350 ms for the app to react and reads the call again. What
// it records is that second reading, not an assumption that the press worked.
TEST_F(InCallTest, TheTogglePressesTheCallsButtonAndRecordsWhatTheCallShows) {
  auto zoom = load_app(kCallPid, "zoom_in_call.json");
  auto s = run_meeting("m1", kCallPid, "zoom");
  detect_call(CallPlatform::Zoom);
  // Plays the part of the call app: the press relabels the button, which gives the second reading
  // something new to find.
  stats_->on_press = [](TreeElement& pressed) { pressed.set_attr("AXDescription", "Unmute my audio, currently muted"); };
  auto state = commands::toggle_mic_blocking(*shell_, meetings_);
  ASSERT_TRUE(state);
  EXPECT_EQ(stats_->presses.load(), 1);
  EXPECT_EQ(state->call_muted, true);
  EXPECT_TRUE(state->mic_muted);
  EXPECT_TRUE(state->call_can_toggle);
  EXPECT_EQ(slept_ms_.load(), 350);
  // After the press the call cannot be read: the opposite of the state before is recorded.
  stats_->on_press = [this](TreeElement&) {
    std::lock_guard<std::mutex> l(ax_->m);
    // With the tree gone the second reading fails. The state before the press was muted, so
    // unmuted is recorded.
    ax_->apps.clear();
  };
  auto again = commands::toggle_mic_blocking(*shell_, meetings_);
  EXPECT_EQ(again->call_muted, false);
  EXPECT_FALSE(again->mic_muted);
  // The meeting stopping during the wait: nothing is written and the answer says so.
  load_app(kCallPid, "zoom_in_call.json");
  // The press now changes nothing, so the outcome depends only on the meeting ending during the
  // wait.
  stats_->on_press = nullptr;
  on_sleep_ = [this](std::chrono::milliseconds) { end_meeting(); };
  EXPECT_EQ(commands::toggle_mic_blocking(*shell_, meetings_).error(), "the meeting stopped");
  // The page is told "null", meaning no active meeting, so it does not go on showing the one that
  // stopped.
  EXPECT_EQ(events("meeting://active").back(), "null");
}

// Replaces the keyboard and pasteboard with fakes and plays a chat box that empties when Return is
// pressed, which is the sign the poster takes for a sent message.
class ConsentTest : public InCallTest {
 protected:
  void SetUp() override {
    InCallTest::SetUp();
    auto keys = std::make_shared<calls::consent::ConsentKeys>();
    keys->open = [] { return std::expected<void, std::string>(); };
    keys->press_return = [this] {
      ++returns_;
      // box_ stays null until a test points it at the message box. A test that forgets to do so
      // sees the text stay in the box and the post fail.
      if (clears_on_return_ && box_) box_->set_attr("AXValue", "");
      return true;
    };
    // Pasting always fails here, so a successful post shows that the text was put in by setting
    // the box's value.
    keys->paste = [](const std::string&) { return false; };
    keys->write_pasteboard = [this](const std::string& t) { pasteboard_ = t; };
    meetings_.calls.install_consent_keys(keys);
  }
  std::shared_ptr<TreeElement> box_;
  // Set to false to play an app that ignores Return and keeps the message in the box.
  bool clears_on_return_ = true;
  int returns_ = 0;
  // Empty means that nothing has been written since the start or the last reset, so a test can
  // tell a new write from an old one.
  std::optional<std::string> pasteboard_;
};

// The last argument chooses what is looked for: false finds the message box, true finds the button
// that opens the chat.
TEST_F(ConsentTest, ChatBoxesAndButtonsAreFoundByTheirWords) {
  load_app(kCallPid, "teams_in_call.json");
  auto box = calls::consent::find_chat_box(system(), kCallPid, CallPlatform::Teams, false);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text("AXPlaceholderValue"), "Type a message");
  auto button = calls::consent::find_chat_box(system(), kCallPid, CallPlatform::Teams, true);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text("AXDescription"), "Chat");
  // "Close chat" comes first on purpose. Taking the first label that contains "chat" would press
  // the button that closes the panel.
  auto tree = TreeElement::from_text(R"({"role":"AXApplication","windows":[{"role":"AXWindow","children":[
      {"role":"AXButton","description":"Close chat"},{"role":"AXButton","description":"Chat"}]}]})",
                                     stats_);
  {
    std::lock_guard<std::mutex> l(ax_->m);
    ax_->apps[kCallPid] = *tree;
  }
  EXPECT_EQ(calls::consent::find_chat_box(system(), kCallPid, CallPlatform::Zoom, true)->text("AXDescription"), "Chat");
}

// Goes through one success and then each way of failing. When the message stays in the box or the
// app's chat cannot be reached, the text is left on the pasteboard so the user can still paste it.
TEST_F(ConsentTest, PostingTypesSendsAndChecksTheBoxEmptied) {
  auto app = load_app(kCallPid, "zoom_in_call.json");
  box_ = app->find("AXRole", "AXTextArea");
  const std::string text = "Vorbellix is taking notes of this call.";
  EXPECT_TRUE(calls::consent::post_into_call_chat(meetings_.calls, kCallPid, CallPlatform::Zoom, text));
  EXPECT_EQ(returns_, 1);
  EXPECT_EQ(stats_->presses.load(), 0);  // the chat was open: its button is never pressed
  EXPECT_EQ(apps_->activated, (std::vector<std::int32_t>{kCallPid}));
  clears_on_return_ = false;
  EXPECT_EQ(calls::consent::post_into_call_chat(meetings_.calls, kCallPid, CallPlatform::Zoom, text).error(), "the message stayed in the box");
  EXPECT_EQ(pasteboard_, text);
  // Cleared so that the next check proves a new write and does not pass on the text left by the
  // failure before.
  pasteboard_.reset();
  EXPECT_EQ(calls::consent::post_into_call_chat(meetings_.calls, kCallPid, CallPlatform::Webex, text).error(), "this call app's chat cannot be reached");
  EXPECT_EQ(pasteboard_, text);
  // No application has this process id in the scripted list, so the post fails before any chat is
  // looked for.
  EXPECT_EQ(calls::consent::post_into_call_chat(meetings_.calls, 4242, CallPlatform::Zoom, text).error(), "the call app is not running");
  box_->read_only = true;
  // Return clears the box again, so the failure below can only come from the box refusing the
  // text.
  clears_on_return_ = true;
  EXPECT_EQ(calls::consent::post_into_call_chat(meetings_.calls, kCallPid, CallPlatform::Zoom, text).error(), "the message box would not take the text");
}

TEST_F(ConsentTest, AClosedChatIsOpenedByItsButton) {
  auto tree = TreeElement::from_text(R"({"role":"AXApplication","windows":[{"role":"AXWindow","title":"Zoom Meeting","children":[
      {"role":"AXButton","description":"Chat"}]}]})",
                                     stats_);
  {
    std::lock_guard<std::mutex> l(ax_->m);
    ax_->apps[kCallPid] = *tree;
  }
  stats_->on_press = [this](TreeElement& button) {
    // The pressed button knows its window through a weak parent link, and the new box is added
    // beside it as an opening chat panel would do. Setting box_ here also lets the fake Return key
    // empty the new box.
    auto window = button.parent.lock();
    box_ = window->add(std::make_shared<TreeElement>(stats_, "AXTextArea"));
    box_->set_attr("AXPlaceholderValue", "Type message here");
  };
  EXPECT_TRUE(calls::consent::post_into_call_chat(meetings_.calls, kCallPid, CallPlatform::Zoom, "hello"));
  EXPECT_EQ(stats_->presses.load(), 1);
}

TEST_F(ConsentTest, TheConsentThreadPostsOnceAndTellsThePage) {
  auto app = load_app(kCallPid, "zoom_in_call.json");
  box_ = app->find("AXRole", "AXTextArea");
  run_meeting("m1", kCallPid, "zoom");
  detect_call(CallPlatform::Zoom);
  // Called directly on this thread; its waits go through the counted sleep, so nothing is really
  // waited for.
  calls::consent::run_consent(*shell_, meetings_, meetings_.calls, {"We take notes.", "m1", "zoom"});
  EXPECT_EQ(events("meeting://notice"), (std::vector<std::string>{R"({"kind":"consent_posted","meeting_id":"m1"})"}));
  // A meeting that stopped during the wait: no post, no notice.
  on_sleep_ = [this](std::chrono::milliseconds d) {
    // The poster sleeps for several reasons. Matching 4000 ms picks out the wait before posting,
    // so the meeting ends before anything is typed.
    if (d == 4000ms) end_meeting();
  };
  calls::consent::run_consent(*shell_, meetings_, meetings_.calls, {"We take notes.", "m1", "zoom"});
  EXPECT_EQ(events("meeting://notice").size(), 1u);
  // The count is still the one from the first run, so the second run never reached the Return key.
  EXPECT_EQ(returns_, 1);
}

// Runs the real watcher thread with a scripted scan, so results arrive in real time and are
// awaited with wait_for.
class WatcherTest : public InCallTest {
 protected:
  // The tweak runs after the defaults so that it can override them, and the services are installed
  // before follow, which starts the thread that uses them.
  void start(std::function<std::vector<calls::detect::CallChange>(calls::detect::CallScanState&)> scan,
             std::function<void(calls::detect::WatcherServices&)> tweak = {}) {
    auto svc = std::make_shared<calls::detect::WatcherServices>();
    svc->settings = [this] { return settings_; };
    svc->meetings = &meetings_;
    svc->open_card = [this](auto&) { ++cards_; };
    svc->scan = [scan = std::move(scan)](const calls::detect::CallSystem&, calls::detect::CallScanState& s) { return scan(s); };
    // Written on the watcher's thread without a lock, so read linked_ only after waiting for
    // something that the watcher does later.
    svc->spawn_calendar_link = [this](auto&, const std::string& id) { linked_.push_back(id); };
    svc->idle_interval = svc->call_interval = 10ms;
    svc->release_poll = 10ms;
    if (tweak) tweak(*svc);
    meetings_.calls.install(svc);
    settings_.notetaker.detect_calls = true;
    follow();
  }
  // Brings the watcher in line with settings_: it starts one if detection is on and none runs, and
  // stops it if detection is off.
  void follow() { meetings_.calls.follow(shell_->ref(), workers_, settings_); }
  // A scan that reports the scripted changes once each, then nothing.
  std::function<std::vector<calls::detect::CallChange>(calls::detect::CallScanState&)> script(std::vector<std::vector<calls::detect::CallChange>> steps) {
    // The remaining steps are shared because std::function copies its target. Separate copies
    // would each replay the script from the beginning.
    auto left = std::make_shared<std::vector<std::vector<calls::detect::CallChange>>>(std::move(steps));
    auto m = std::make_shared<std::mutex>();
    return [left, m](calls::detect::CallScanState&) {
      std::lock_guard<std::mutex> l(*m);
      if (left->empty()) return std::vector<calls::detect::CallChange>{};
      auto next = left->front();
      left->erase(left->begin());
      return next;
    };
  }
  // The fields are the same for a given process id, so a call built here compares equal to the one
  // the watcher stored.
  calls::detect::DetectedCall call_of(std::int32_t pid) {
    return {CallPlatform::GoogleMeet, "Chromium", "org.chromium.chromium", pid, std::nullopt, "abc-defg-hij", std::nullopt};
  }
  std::atomic<int> cards_{0};
  std::vector<std::string> linked_;
};

TEST_F(WatcherTest, ANewCallIsAnnouncedAndOpensTheCardButStartsNothing) {
  EXPECT_FALSE(meetings_.calls.running());
  start(script({{{calls::detect::ChangeKind::Started, call_of(kCallPid)}}}));
  follow();  // a second start with detection on starts no second thread
  // The card is the last thing the watcher does for a new call, so once it has opened, the event
  // and the stored call can be checked without another wait.
  ASSERT_TRUE(wait_for([&] { return cards_ == 1; }));
  EXPECT_EQ(events("meeting://call").size(), 1u);
  EXPECT_NE(events("meeting://call")[0].find(R"("meeting_code":"abc-defg-hij")"), std::string::npos);
  EXPECT_EQ(meetings_.calls.call(), call_of(kCallPid));
  EXPECT_FALSE(session::running_state(meetings_));
  // Detection off: the known call is forgotten without an event.
  settings_.notetaker.detect_calls = false;
  follow();
  EXPECT_FALSE(meetings_.calls.running());
  EXPECT_EQ(meetings_.calls.call(), std::nullopt);
  EXPECT_EQ(events("meeting://call").size(), 1u);
}

// The two changes come in separate passes. The first gives the running meeting process id 60, and
// the second ends a call with that id, which matches and stops the meeting.
TEST_F(WatcherTest, ACallDuringAMeetingWithoutOneIsAttachedAndItsEndStopsTheMeeting) {
  auto s = run_meeting("m1", std::nullopt);
  settings_.notetaker.stop_when_call_ends = true;
  start(script({{{calls::detect::ChangeKind::Started, call_of(kCallPid)}}, {{calls::detect::ChangeKind::Ended, call_of(kCallPid)}}}));
  ASSERT_TRUE(wait_for([&] { return s->stop->load(); }));
  EXPECT_EQ(s->state.call_pid, kCallPid);
  EXPECT_EQ(linked_, (std::vector<std::string>{"m1"}));
  // An attached call belongs to a meeting that already records, so no card is offered, and the
  // only call event is the "null" sent at its end.
  EXPECT_EQ(cards_.load(), 0);
  {
    std::lock_guard<std::mutex> l(s->stop_reason->m);
    EXPECT_EQ(s->stop_reason->reason, record::StopReason::CallEnded);
  }
  EXPECT_EQ(events("meeting://call"), (std::vector<std::string>{"null"}));
}

// Two conditions are needed to stop a meeting, and each is missing once: first the setting is off
// while the meeting's own call 60 ends, then the setting is on but the call that ends is 99.
TEST_F(WatcherTest, TheEndOfAnotherCallOrWithTheSettingOffLeavesTheMeetingRunning) {
  auto s = run_meeting("m1", kCallPid);
  settings_.notetaker.stop_when_call_ends = false;
  start(script({{{calls::detect::ChangeKind::Ended, call_of(kCallPid)}}, {{calls::detect::ChangeKind::Ended, call_of(99)}}}));
  // Both changes must be handled before the setting is turned on, or the end of call 60 could be
  // judged under the new value.
  ASSERT_TRUE(wait_for([&] { return events("meeting://call").size() == 2; }));
  settings_.notetaker.stop_when_call_ends = true;
  // The running watcher has to go first, because follow starts no second thread and the new script
  // would have no watcher of its own.
  meetings_.calls.stop();
  start(script({{{calls::detect::ChangeKind::Ended, call_of(99)}}}));
  ASSERT_TRUE(wait_for([&] { return events("meeting://call").size() == 3; }));
  EXPECT_FALSE(s->stop->load());
}

// The end of call 60 asks the meeting to stop, but nothing empties its slot until the test does.
// The new call has the same process id, so the watcher holds it back and does not attach it to the
// stopping meeting.
TEST_F(WatcherTest, ACallBackToBackInOneProcessWaitsForTheStoppingMeetingToLetGo) {
  run_meeting("m1", kCallPid);
  settings_.notetaker.stop_when_call_ends = true;
  std::atomic<int> passes{0};
  auto steps = script({{{calls::detect::ChangeKind::Ended, call_of(kCallPid)}}, {{calls::detect::ChangeKind::Started, call_of(kCallPid)}}});
  // A wait with no end of its own: only the meeting letting go lets the new call through.
  start(
      [&, steps](calls::detect::CallScanState& st) {
        ++passes;
        return steps(st);
      },
      [](calls::detect::WatcherServices& svc) { svc.release_wait = std::chrono::hours(24); });
  // The second pass delivers the new call, so from here on the watcher has it or is about to get
  // it, and the card must still be closed.
  ASSERT_TRUE(wait_for([&] { return passes.load() >= 2; }));
  EXPECT_EQ(cards_.load(), 0);
  end_meeting();
  ASSERT_TRUE(wait_for([&] { return cards_.load() == 1; }));
  EXPECT_EQ(meetings_.calls.call(), call_of(kCallPid));
  EXPECT_EQ(events("meeting://call").size(), 2u);  // the end, then the new call
}

// Both the limit and the poll interval are a day long, so neither running out nor polling again
// can explain a quick return.
TEST_F(WatcherTest, QuittingDuringTheWaitForAStoppingMeetingEndsItAtOnce) {
  auto s = run_meeting("m1", kCallPid);
  settings_.notetaker.stop_when_call_ends = true;
  std::atomic<int> passes{0};
  auto steps = script({{{calls::detect::ChangeKind::Ended, call_of(kCallPid)}}, {{calls::detect::ChangeKind::Started, call_of(kCallPid)}}});
  // A meeting that never lets go and a wait far longer than any test: only the quit ends it. The
  // desktop's pauses are real ones.
  on_sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  start(
      [&, steps](calls::detect::CallScanState& st) {
        ++passes;
        return steps(st);
      },
      [](calls::detect::WatcherServices& svc) { svc.release_wait = svc.release_poll = std::chrono::hours(24); });
  // Waits until the meeting has been asked to stop and the new call has been scanned, so the quit
  // falls into the wait for the slot.
  ASSERT_TRUE(wait_for([&] { return passes.load() == 2 && s->stop->load(); }));
  // The join runs on a thread of its own so that this one can put a time limit on it.
  auto joined = std::async(std::launch::async, [&] { workers_.join(); });
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready) << "the quit waited for the meeting to let go";
  // The stopped watcher leaves the new call to no one.
  EXPECT_EQ(cards_.load(), 0);
  EXPECT_EQ(events("meeting://call"), (std::vector<std::string>{"null"}));
}

// Builds its services by hand instead of through start, because it needs an idle watcher that
// makes exactly one pass and then waits.
TEST_F(WatcherTest, QuittingStopsAndJoinsTheWatcherWithTheOtherWorkers) {
  auto svc = std::make_shared<calls::detect::WatcherServices>();
  std::atomic<int> passes{0};
  svc->scan = [&](const calls::detect::CallSystem&, calls::detect::CallScanState&) {
    ++passes;
    return std::vector<calls::detect::CallChange>{};
  };
  // A wait between passes far longer than any test: only the quit's stop ends it.
  svc->idle_interval = svc->call_interval = std::chrono::hours(24);
  meetings_.calls.install(svc);
  settings_.notetaker.detect_calls = true;
  follow();
  ASSERT_TRUE(wait_for([&] { return passes.load() == 1; }));
  EXPECT_EQ(workers_.size(), 1u);
  workers_.join();
  EXPECT_EQ(workers_.size(), 0u);
  // Being woken by the stop must not lead to another scan.
  EXPECT_EQ(passes.load(), 1);
}

// The scripted pass blocks until the test releases it, which plays a call app that does not
// answer.
TEST_F(WatcherTest, TurningDetectionOffNeverWaitsForAPassThatHangs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_pass{false};
  start([&, released](calls::detect::CallScanState&) {
    in_pass = true;
    released.wait();
    return std::vector<calls::detect::CallChange>{{calls::detect::ChangeKind::Started, call_of(kCallPid)}};
  });
  ASSERT_TRUE(wait_for([&] { return in_pass.load(); }));
  settings_.notetaker.detect_calls = false;
  follow();  // returns although the pass is still under way
  EXPECT_FALSE(meetings_.calls.running());
  // Must happen before TearDown, whose join would otherwise wait forever for the blocked pass.
  release.set_value();
  // The stopped watcher does not act on what its last pass saw.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events("meeting://call").empty());
  EXPECT_EQ(meetings_.calls.call(), std::nullopt);
}

// An event counts from some minutes before its start until shortly after its end: a start 8
// minutes ahead is taken and one 10.5 minutes ahead is not, an end 4 minutes ago is taken and one
// 5 minutes ago is not. When several fit equally well the answer is none, not a guess.
TEST_F(InCallTest, CalendarCandidatesAroundNow) {
  auto event = [](std::string id, std::int64_t start, std::int64_t end, std::optional<std::string> url = std::nullopt) {
    calendar::CalendarEvent e;
    e.id = std::move(id);
    e.title = "E " + e.id;
    e.start_ms = start;
    e.end_ms = end;
    e.conference_url = std::move(url);
    return e;
  };
  const std::int64_t now = kNowMs, min = 60'000;
  std::vector<calendar::CalendarEvent> events{event("soon", now + 8 * min, now + 40 * min),
                                              event("too-soon", now + 10 * min + 30'000, now + 40 * min),
                                              event("over", now - 20 * min, now - 5 * min)};
  EXPECT_EQ(calls::watch::event_for_call(events, now, std::nullopt, CallPlatform::Other)->id, "soon");
  events.push_back(event("short", now - 7 * min, now - 4 * min));
  EXPECT_EQ(calls::watch::event_for_call(events, now, std::nullopt, CallPlatform::Other), std::nullopt);  // two without a link
  auto declined = event("declined", now, now + min);
  declined.self_status = "declined";
  auto all_day = event("all-day", now, now + min);
  all_day.all_day = true;
  // Both events cover the present moment, so it is the declined answer and the all-day flag that
  // rule them out.
  EXPECT_EQ(calls::watch::event_for_call(std::vector{declined, all_day}, now, std::nullopt, CallPlatform::Other), std::nullopt);
  const std::string link = "https://meet.google.com/abc-defg-hij";
  auto a = event("a", now, now + min, link), b = event("b", now, now + min, link), c = event("c", now, now + min);
  // Two events carry the call's own link, so even a matching code does not settle which one is
  // meant.
  EXPECT_EQ(calls::watch::event_for_call(std::vector{a, b, c}, now, "abc-defg-hij", CallPlatform::GoogleMeet), std::nullopt);
  // With one event left that carries the code, it wins over the event without a link, although
  // both are running now.
  EXPECT_EQ(calls::watch::event_for_call(std::vector{a, c}, now, "abc-defg-hij", CallPlatform::GoogleMeet)->id, "a");
}

TEST_F(InCallTest, TheCalendarLinkTiesTheMeetingOnceAndTakesTheEventsTitle) {
  add({"m1"});
  calendar::CalendarEvent e;
  e.id = "ev1";
  e.title = "  Weekly sync ";
  e.start_ms = kNowMs;
  e.end_ms = kNowMs + 1'800'000;
  e.attendees = {"dana@example.com", "sam@example.com"};
  e.source = "google";
  calls::watch::CalendarLinkInput in;
  in.meeting_id = "m1";
  in.platform = CallPlatform::Zoom;
  // Returns the event whatever time range is asked for, so the event's own times decide whether it
  // fits.
  in.events = [e](const auto&, std::int64_t, std::int64_t) { return std::vector<calendar::CalendarEvent>{e}; };
  in.now_ms = [] { return kNowMs; };
  calls::watch::link_calendar_event(*shell_, meetings_, in);
  auto row = db::query_one(conn(), "SELECT calendar_event_id, attendees, title FROM meetings WHERE id = 'm1'", {}, [](const db::Row& r) {
    return std::tuple(r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2));
  });
  // The outer check is for a failed query and the inner one for a missing row, hence the double
  // dereference below.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, std::tuple(std::string("ev1"), std::string(R"(["dana@example.com","sam@example.com"])"), std::string("Weekly sync")));
  EXPECT_EQ(events("meeting://meeting").size(), 1u);
  // Already tied: left alone, nothing sent.
  calls::watch::link_calendar_event(*shell_, meetings_, in);
  EXPECT_EQ(events("meeting://meeting").size(), 1u);
}

TEST_F(InCallTest, JoinOpensOnlyMeetingLinksOverHttps) {
  // The opener is passed in, so the test sees which addresses would be opened without starting a
  // browser.
  std::vector<std::string> opened;
  auto open = [&](const std::string& url) -> core::Status {
    opened.push_back(url);
    return {};
  };
  auto join = [&](core::json::Json event, bool notes) {
    return commands::join_meeting_command(*shell_, meetings_, core::json::Json{{"event", event}, {"takeNotes", notes}}, open);
  };
  EXPECT_EQ(join({{"id", "e"}, {"title", "T"}, {"conference_url", "http://meet.google.com/abc-defg-hij"}}, true).error(),
            "that link is not a meeting link Vorbellix opens");
  // The meeting service's name stands in the path here. The host decides, so this is refused like
  // the plain http link above.
  EXPECT_EQ(join({{"id", "e"}, {"title", "T"}, {"conference_url", "https://evil.example/meet.google.com"}}, false).error(),
            "that link is not a meeting link Vorbellix opens");
  EXPECT_TRUE(opened.empty());
  // An event without a link is no error: the command succeeds and opens nothing.
  EXPECT_EQ(join({{"id", "e"}, {"title", "T"}}, false)->text, "null");
  EXPECT_EQ(join({{"id", "e"}, {"title", "T"}, {"conference_url", "https://meet.google.com/abc-defg-hij"}}, false)->text, "null");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://meet.google.com/abc-defg-hij"}));
  // While a meeting records the link still opens, then the start refuses.
  run_meeting("m1", std::nullopt);
  EXPECT_EQ(join({{"id", "e"}, {"title", "T"}, {"conference_url", "https://zoom.us/j/123"}}, true).error(),
            "a meeting is already being recorded");
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_FALSE(join({{"title", "T"}}, true).has_value());
}

TEST_F(InCallTest, TheCardsProjectIsNullWithoutACallOrEvent) {
  EXPECT_EQ(commands::hud_card_project_command(meetings_, core::json::Json::object())->text, "null");
  // An unknown event id gives the same "null" as no id at all, so the card needs no error case for
  // an event that is gone.
  EXPECT_EQ(commands::hud_card_project_command(meetings_, core::json::Json{{"eventId", "nope"}})->text, "null");
  EXPECT_EQ(commands::show_notetaker_command(*shell_, core::json::Json::object())->text, "null");
  EXPECT_EQ(events("notetaker://open"), (std::vector<std::string>{"null"}));
}

}  // namespace
}  // namespace vorbellix::meeting::testing
