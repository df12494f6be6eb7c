// Call detection: the meeting page's state, titles and addresses, and scan passes over scripted
// desktops.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "meeting/calls/call_fixture.hpp"
#include "meeting/calls/detect.hpp"

namespace vorbellix::meeting::testing {
namespace {

using calls::detect::CallChange;
using calls::detect::CallScanState;
using calls::detect::CallState;
using calls::detect::ChangeKind;
using calls::detect::PageElement;
using calls::detect::PageReading;
using calls::CallPlatform;
using vorbellix::platform::AudioClient;

constexpr std::int32_t kBrowserPid = 60;
constexpr std::string_view kMeetUrl = "https://meet.google.com/abc-defg-hij";

class PageStateTest : public CallDesktopFixture {};

TEST_F(PageStateTest, FixturePagesReadAsTheirScreens) {
  // url and code select the page to read in the browser's tree. A null reason means that the
  // reading must carry no reason at all.
  struct Case {
    const char* fixture;
    CallPlatform platform;
    const char* url;
    const char* code;
    CallState state;
    const char* reason;
  };
  // The reason gives the state and then the element that decided it: its role with the label in
  // lower case, or #id where an id matched.
  const Case cases[] = {
      {"meet_in_call.json", CallPlatform::GoogleMeet, "https://meet.google.com/abc-defg-hij", "abc-defg-hij", CallState::InCall,
       "in_call: AXButton \"leave call\""},
      {"meet_lobby.json", CallPlatform::GoogleMeet, "https://meet.google.com/abc-defg-hij", "abc-defg-hij", CallState::NotJoined,
       "not_joined: AXButton \"join now\""},
      // The goodbye screen also shows a leave button: the ended list is tried first.
      {"meet_goodbye.json", CallPlatform::GoogleMeet, "https://meet.google.com/abc-defg-hij", "abc-defg-hij", CallState::Ended,
       "ended: AXHeading \"you left the meeting\""},
      {"teams_in_call.json", CallPlatform::Teams, "https://teams.microsoft.com/v2/?meetingjoin=true", "", CallState::InCall,
       "in_call: #hangup-button"},
      {"teams_lobby.json", CallPlatform::Teams, "https://teams.microsoft.com/v2/?meetingjoin=true", "", CallState::NotJoined,
       "not_joined: AXButton #prejoin-join-button"},
      {"teams_goodbye.json", CallPlatform::Teams, "https://teams.microsoft.com/v2/", "", CallState::Ended,
       "ended: AXHeading \"how was the call quality\""},
      // The Zoom web client has no rule set.
      {"zoom_in_call.json", CallPlatform::Zoom, "https://zoom.us/wc/123/join", "123", CallState::Unknown, nullptr},
  };
  for (const Case& c : cases) {
    load_app(kBrowserPid, c.fixture);
    const PageReading r = calls::detect::walk_meeting_page(system(), kBrowserPid, c.platform, c.url, c.code);
    EXPECT_EQ(r.state, c.state) << c.fixture;
    EXPECT_EQ(r.reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt) << c.fixture;
  }
  // A page whose address and code match no candidate is not read.
  load_app(kBrowserPid, "meet_in_call.json");
  EXPECT_EQ(calls::detect::walk_meeting_page(system(), kBrowserPid, CallPlatform::GoogleMeet, "https://meet.google.com/xyz", "zzz-zzzz-zzz").state,
            CallState::Unknown);
  // Process 999 has no tree loaded, so there is nothing to read and the result is Unknown rather
  // than an error.
  EXPECT_EQ(calls::detect::walk_meeting_page(system(), 999, CallPlatform::GoogleMeet, kMeetUrl, "abc-defg-hij").state, CallState::Unknown);
}

TEST_F(PageStateTest, JudgementsNeedFourElementsAndMatchIdsExactly) {
  const auto& teams = calls::detect::teams_rules();
  // The fields are role, label, classes and id. The hang-up button would decide the state, but
  // three elements are too few to judge a page; adding a neutral group makes four, and the same
  // button then gives InCall.
  std::vector<PageElement> three{{"AXButton", "", {}, "hangup-button"}, {"AXButton", "a", {}, {}}, {"AXButton", "b", {}, {}}};
  EXPECT_EQ(calls::detect::page_call_state(teams, three, false).state, CallState::Unknown);
  auto four = three;
  four.push_back({"AXGroup", "c", {}, {}});
  EXPECT_EQ(calls::detect::page_call_state(teams, four, false).state, CallState::InCall);
  // A label that merely holds the id does not count.
  std::vector<PageElement> labelled{{"AXButton", "hangup-button", {}, {}}, {"AXButton", "a", {}, {}}, {"AXButton", "b", {}, {}},
                                    {"AXButton", "c", {}, {}}};
  EXPECT_EQ(calls::detect::page_call_state(teams, labelled, false).state, CallState::Unknown);
}

TEST_F(PageStateTest, MeetsGoodbyeStructureNeedsTwoHeadingsOrTheCheckBox) {
  const auto& meet = calls::detect::meet_rules();
  // Three neutral buttons, so one more element reaches the minimum of four and an Unknown below
  // cannot come from too small a page.
  auto filler = [] {
    return std::vector<PageElement>{{"AXButton", "x", {}, {}}, {"AXButton", "y", {}, {}}, {"AXButton", "z", {}, {}}};
  };
  auto one = filler();
  // One heading that carries both classes is still one heading; the rule wants two, as in the next
  // case.
  one.push_back({"AXHeading", "thanks", {"roSPhc", "XIvjEd"}, {}});
  EXPECT_EQ(calls::detect::page_call_state(meet, one, false).state, CallState::Unknown);
  auto two = filler();
  two.push_back({"AXHeading", "a", {"roSPhc"}, {}});
  two.push_back({"AXHeading", "b", {"XIvjEd"}, {}});
  // The false asks for the full judgement; with true, as in the next check, the same elements
  // decide nothing.
  EXPECT_EQ(calls::detect::page_call_state(meet, two, false), (PageReading{CallState::Ended, "ended: Meet's feedback card"}));
  // Left out at checkpoints.
  EXPECT_EQ(calls::detect::page_call_state(meet, two, true).state, CallState::Unknown);
  auto box = filler();
  box.push_back({"AXHeading", "a", {"roSPhc"}, {}});
  // The check box takes the place of the second heading.
  box.push_back({"AXCheckBox", "", {"kfi6Wb"}, {}});
  EXPECT_EQ(calls::detect::page_call_state(meet, box, false).state, CallState::Ended);
}

// A Meet page of `filler` buttons with one marker button placed at `at` (breadth-first order).
std::string big_meet_page(int filler, std::vector<std::pair<int, std::string>> markers) {
  // Marker positions count the buttons from 0 and leave out the application, window and web area
  // above them, so a button's place in the whole walk is slightly later.
  core::json::Json kids = core::json::Json::array();
  for (int i = 0; i < filler; ++i) {
    std::string label = "control " + std::to_string(i);
    for (const auto& [at, text] : markers)
      if (at == i) label = text;
    kids.push_back({{"role", "AXButton"}, {"title", label}});
  }
  core::json::Json area = {{"role", "AXWebArea"}, {"url", std::string(kMeetUrl)}, {"children", kids}};
  core::json::Json window = {{"role", "AXWindow"}, {"title", "Meet - abc-defg-hij"}, {"children", core::json::Json::array({area})}};
  return core::json::Json{{"role", "AXApplication"}, {"windows", core::json::Json::array({window})}}.dump();
}

TEST_F(PageStateTest, CheckpointsEndTheWalkEarlyAndTheLobbyBoundsIt) {
  // Installs the tree under the browser's pid, clears the read count and then walks, so
  // stats_->reads afterwards covers this walk alone.
  auto walk = [&](const std::string& tree) {
    auto app = TreeElement::from_text(tree, stats_);
    {
      std::lock_guard<std::mutex> l(ax_->m);
      ax_->apps[kBrowserPid] = *app;
    }
    stats_->reads = 0;
    return calls::detect::walk_meeting_page(system(), kBrowserPid, CallPlatform::GoogleMeet, kMeetUrl, "abc-defg-hij");
  };
  // The leave button among the first 200 nodes ends the walk at the first checkpoint.
  const PageReading early = walk(big_meet_page(2500, {{50, "Leave call"}}));
  EXPECT_EQ(early.state, CallState::InCall);
  // Copied now because the next walk() resets the counter.
  const int early_reads = stats_->reads;
  const PageReading late = walk(big_meet_page(2500, {{2400, "Leave call"}}));
  EXPECT_EQ(late.state, CallState::InCall);
  // About 200 nodes against at least 2,400 is a twelvefold gap; asking for five leaves room for
  // reads that do not grow with the page.
  EXPECT_LT(early_reads * 5, stats_->reads.load());
  // Once the lobby is seen the walk reads at most 400 more nodes: a leave button further on is
  // never reached.
  EXPECT_EQ(walk(big_meet_page(2500, {{10, "Join now"}, {1500, "Leave call"}})).state, CallState::NotJoined);
  EXPECT_EQ(walk(big_meet_page(2500, {{10, "Join now"}, {500, "Leave call"}})).state, CallState::InCall);
}

TEST_F(PageStateTest, ABrowserThatAnswersSlowlyEndsTheWalkAtItsBudget) {
  // At 2 ms a read, 200 ms allow about 100 reads, while the full walk of at least 3,000 would take
  // six seconds.
  page_budget_ = std::chrono::milliseconds(200);
  auto app = TreeElement::from_text(big_meet_page(1500, {}), stats_);
  {
    std::lock_guard<std::mutex> l(ax_->m);
    ax_->apps[kBrowserPid] = *app;
  }
  stats_->delay = std::chrono::milliseconds(2);
  stats_->reads = 0;
  const PageReading r = calls::detect::walk_meeting_page(system(), kBrowserPid, CallPlatform::GoogleMeet, kMeetUrl, "abc-defg-hij");
  EXPECT_EQ(r.state, CallState::Unknown);
  // A whole walk reads every one of the 1500 buttons at least twice.
  EXPECT_LT(stats_->reads.load(), 3000);
}

TEST(CallTitles, TitlesCleanAndHint) {
  using calls::detect::TitleHint;
  const calls::detect::TitlePatterns titles;
  // The browser's name comes off the end first, then the recording note, and the flag tells
  // whether such a note was removed. "Audio playing" is removed as well but leaves the flag false.
  EXPECT_EQ(calls::detect::strip_title_suffixes(titles, "abc-defg-hij - Camera and microphone recording - Google Chrome"),
            (std::pair<std::string, bool>{"abc-defg-hij", true}));
  // The leading dot and the em dash before the browser's name go too, while the hyphen inside
  // "Meet - Weekly sync" stays.
  EXPECT_EQ(calls::detect::strip_title_suffixes(titles, "\u25CF Meet - Weekly sync \u2014 Mozilla Firefox"),
            (std::pair<std::string, bool>{"Meet - Weekly sync", false}));
  EXPECT_EQ(calls::detect::strip_title_suffixes(titles, "Docs - Audio playing - Chromium"), (std::pair<std::string, bool>{"Docs", false}));
  // After "Meet - ", text shaped like a meeting code fills the code field and other text fills the
  // title, as the next line shows.
  EXPECT_EQ(calls::detect::title_hint(titles, "Meet - abc-defg-hij"), (TitleHint{CallPlatform::GoogleMeet, "abc-defg-hij", std::nullopt}));
  EXPECT_EQ(calls::detect::title_hint(titles, "Meet - Weekly sync"), (TitleHint{CallPlatform::GoogleMeet, std::nullopt, "Weekly sync"}));
  EXPECT_EQ(calls::detect::title_hint(titles, "Weekly sync | Microsoft Teams"), (TitleHint{CallPlatform::Teams, std::nullopt, "Weekly sync"}));
  EXPECT_EQ(calls::detect::title_hint(titles, "Zoom Meeting"), (TitleHint{CallPlatform::Zoom, std::nullopt, std::nullopt}));
  EXPECT_EQ(calls::detect::title_hint(titles, "abc-defg-hij"), (TitleHint{CallPlatform::GoogleMeet, "abc-defg-hij", std::nullopt}));
  // "Zoom Meeting" has to be the whole title; with a word after it there is no hint.
  EXPECT_EQ(calls::detect::title_hint(titles, "Zoom Meeting notes"), std::nullopt);
  EXPECT_EQ(calls::detect::title_hint(titles, ""), std::nullopt);
  EXPECT_TRUE(calls::detect::title_names_call(titles, "Teams standup"));
  EXPECT_FALSE(calls::detect::title_names_call(titles, "Inbox (3)"));
  // The code comes out in lower case and without the query string.
  EXPECT_EQ(calls::detect::web_client_code("https://meet.google.com/ABC-defg-hij?authuser=0"),
            (std::pair<CallPlatform, std::string>{CallPlatform::GoogleMeet, "abc-defg-hij"}));
  EXPECT_EQ(calls::detect::web_client_code("https://us02web.zoom.us/wc/join/8123456789?pwd=secret"),
            (std::pair<CallPlatform, std::string>{CallPlatform::Zoom, "8123456789"}));
  // A path that looks like a meeting link does not count on another host.
  EXPECT_EQ(calls::detect::web_client_code("https://example.com/meetup-join/abc"), std::nullopt);
  EXPECT_EQ(calls::detect::web_client_code("not a link at all \x01\xff"), std::nullopt);
}

class ScanTest : public CallDesktopFixture {
 protected:
  // The passes of one test share state_, so they form a timeline and what a pass reports depends
  // on those before it. GoogleTest builds a new fixture for each test, so the next one starts with
  // fresh state.
  std::vector<CallChange> pass() { return calls::detect::scan_for_call(system(), state_); }
  CallScanState state_;
};

TEST_F(ScanTest, ANativeCallStartsAndEndsAfterTwoMisses) {
  add_app(50, "us.zoom.xos", "zoom");
  load_app(50, "zoom_in_call.json");
  // The program itself and other programs' speech services never count.
  set_mic({{1, "vorbellix", "com.brindlet.vorbellix"}, {51, "corespeechd", "com.apple.corespeechd"}});
  EXPECT_TRUE(pass().empty());
  set_mic({{1, "vorbellix", "com.brindlet.vorbellix"}, {50, "zoom", "us.zoom.xos"}});
  auto started = pass();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].kind, ChangeKind::Started);
  EXPECT_EQ(started[0].call, (calls::detect::DetectedCall{CallPlatform::Zoom, "zoom", "us.zoom.xos", 50, std::nullopt, std::nullopt,
                                                   "Zoom Meeting"}));
  // The same call still running is no change, so nothing is reported.
  EXPECT_TRUE(pass().empty());
  set_mic({});
  // The first miss is held back, so a microphone released for a single pass does not end the call;
  // the second miss in a row does.
  EXPECT_TRUE(pass().empty());
  auto ended = pass();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, ChangeKind::Ended);
  EXPECT_EQ(ended[0].call.pid, 50);
}

TEST_F(ScanTest, ABrowserHelperProcessIsFoundThroughItsWindowOwner) {
  add_app(kBrowserPid, "org.chromium.chromium", "Chromium");
  load_app(kBrowserPid, "meet_in_call.json");
  {
    std::lock_guard<std::mutex> l(apps_->m);
    // Helper 61 holds the microphone, but the page was loaded for 60. The parent entry leads from
    // one to the other, and the call is reported under 60.
    apps_->parents = {{61, kBrowserPid}};
  }
  set_mic({{61, "chromium", "org.chromium.chromium"}});
  auto started = pass();
  ASSERT_EQ(started.size(), 1u);
  const auto& call = started[0].call;
  EXPECT_EQ(call.platform, CallPlatform::GoogleMeet);
  EXPECT_EQ(call.pid, kBrowserPid);
  EXPECT_EQ(call.url, std::string(kMeetUrl));
  EXPECT_EQ(call.meeting_code, "abc-defg-hij");
  EXPECT_EQ(call.title, std::nullopt);
}

TEST_F(ScanTest, TheTitlePassPrefersARecordingTab) {
  add_app(kBrowserPid, "org.chromium.chromium", "Chromium");
  // Windows without a readable page: only their titles are left.
  auto tree = TreeElement::from_text(R"({"role":"AXApplication","windows":[{"role":"AXWindow","title":"Weekly sync | Microsoft Teams",
      "children":[{"role":"AXTabGroup","tabs":[{"role":"AXRadioButton","title":"Weekly sync | Microsoft Teams"},
      {"role":"AXRadioButton","title":"Meet - xyz-abcd-xyz - Microphone recording"}]}]}]})",
                                     stats_);
  {
    std::lock_guard<std::mutex> l(ax_->m);
    ax_->apps[kBrowserPid] = *tree;
  }
  set_mic({{kBrowserPid, "chromium", "org.chromium.chromium"}});
  auto started = pass();
  ASSERT_EQ(started.size(), 1u);
  // The window title and the first tab both name Teams, so taking the first hint would give Teams.
  // The tab with the recording note wins instead.
  EXPECT_EQ(started[0].call.platform, CallPlatform::GoogleMeet);
  EXPECT_EQ(started[0].call.meeting_code, "xyz-abcd-xyz");
}

TEST_F(ScanTest, AnUnknownAppIsACallOnlyWhileItAlsoPlaysSound) {
  add_app(70, "org.example.voip", "Voip");
  add_app(71, "com.obsproject.obs-studio", "OBS");
  set_mic({{70, "voip", "org.example.voip"}, {71, "obs", "com.obsproject.obs-studio"}});
  // Using the microphone is not enough for an app that is not a known call program.
  EXPECT_TRUE(pass().empty());
  {
    std::lock_guard<std::mutex> l(apps_->m);
    // Both apps now record and play, yet just 70 is reported: OBS is left out although it meets
    // both conditions.
    apps_->playback = {{70, "voip", "org.example.voip"}, {71, "obs", "com.obsproject.obs-studio"}};
  }
  auto started = pass();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].call.platform, CallPlatform::Other);
  EXPECT_EQ(started[0].call.pid, 70);
}

TEST_F(ScanTest, TheFrontPageStartsEndsAndDoesNotRestartFromItsLobby) {
  add_app(kBrowserPid, "org.chromium.chromium", "Chromium");
  set_front(kBrowserPid);
  load_app(kBrowserPid, "meet_lobby.json");
  // No microphone list has been set, so the page in front is the evidence, and its lobby is
  // already enough to start a call.
  auto started = pass();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(state_.known && state_.known->from_page);
  EXPECT_EQ(started[0].call.meeting_code, "abc-defg-hij");
  load_app(kBrowserPid, "meet_in_call.json");
  // Going from the lobby into the call keeps the meeting code, so it is not a second start.
  EXPECT_TRUE(pass().empty());
  load_app(kBrowserPid, "meet_goodbye.json");
  // A goodbye page ends the call in one pass, unlike the two misses needed when the microphone is
  // released.
  auto ended = pass();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, ChangeKind::Ended);
  // Holds the code of the meeting that has just ended, the one the next two passes must not start
  // again.
  EXPECT_EQ(state_.ended_code, "abc-defg-hij");
  // The same meeting's lobby right after it ended is not a new call.
  load_app(kBrowserPid, "meet_lobby.json");
  EXPECT_TRUE(pass().empty());
  // The microphone finding that meeting again while its goodbye screen is in front does not restart it.
  load_app(kBrowserPid, "meet_goodbye.json");
  set_mic({{kBrowserPid, "chromium", "org.chromium.chromium"}});
  EXPECT_TRUE(pass().empty());
}

TEST_F(ScanTest, ASecondMeetingInFrontEndsTheFirstInTheSamePass) {
  add_app(kBrowserPid, "org.chromium.chromium", "Chromium");
  set_front(kBrowserPid);
  load_app(kBrowserPid, "meet_in_call.json");
  ASSERT_EQ(pass().size(), 1u);
  std::string other = call_tree_text("meet_in_call.json");
  for (std::string from : {"abc-defg-hij"}) {
    // Changes each occurrence, so no trace of the first meeting stays in the tree. The loop ends
    // because the new code does not contain the old one.
    for (std::size_t at = other.find(from); at != std::string::npos; at = other.find(from)) other.replace(at, from.size(), "xyz-abcd-xyz");
  }
  auto tree = TreeElement::from_text(other, stats_);
  {
    std::lock_guard<std::mutex> l(ax_->m);
    ax_->apps[kBrowserPid] = *tree;
  }
  auto changes = pass();
  ASSERT_EQ(changes.size(), 2u);
  // The end comes before the start, so code that handles the changes in order closes the first
  // meeting before it opens the second.
  EXPECT_EQ(changes[0].kind, ChangeKind::Ended);
  EXPECT_EQ(changes[0].call.meeting_code, "abc-defg-hij");
  EXPECT_EQ(changes[1].kind, ChangeKind::Started);
  EXPECT_EQ(changes[1].call.meeting_code, "xyz-abcd-xyz");
}

TEST(DetectedCallJson, AbsentPartsAreNullAndTheOrderIsFixed) {
  // The three empty optionals must be written as null and not left out. Comparing the compact
  // text, not parsed JSON, also checks the order of the keys.
  calls::detect::DetectedCall c{CallPlatform::Teams, "Teams", "com.microsoft.teams2", 42, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(core::json::compact(calls::detect::detected_call_json(c)),
            R"({"platform":"teams","app_name":"Teams","bundle_id":"com.microsoft.teams2","pid":42,"url":null,"meeting_code":null,"title":null})");
}

}  // namespace
}  // namespace vorbellix::meeting::testing
