// Google and Outlook accounts' calendars in the real application, as a user meets them on the
// Calendars screen: connected (Google with an own OAuth client; the browser's sign-in is the
// stand-in service's own redirect back to the application's loopback listener), their coming
// meetings shown and the next one reminded on the dictation bar, a changed and a cancelled event
// picked up by the refresh that runs every minute, access revoked at the provider (the account says
// so, keeps what it showed and connects again), and disconnected; and the notes of a call tied to the
// calendar meeting whose link carries the call's code. The stand-ins for the providers' sign-in and
// calendar services run on 127.0.0.1; the application finds them through VX_GOOGLE_BASE and
// VX_MICROSOFT_BASE and opens the sign-in with an xdg-open of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/meeting_scene.hpp"
#include "fakes/wait.hpp"
#include "platform/accessibility.hpp"

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr auto kUiLimit = 60s;
// The refresh runs a minute after the last one ended.
constexpr auto kScheduleLimit = 180s;
constexpr std::string_view kAccount = "ann@example.com";
constexpr std::string_view kEventsPath = "/calendar/v3/calendars/ann@example.com/events";

std::string rfc3339(std::int64_t ms) {
  const std::time_t s = ms / 1000;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Google's sign-in, token endpoint and Calendar API for one account with one calendar, whose events
// the test changes; a sync token names the change count it was handed out at.
class FakeGoogle {
 public:
  struct Event {
    std::string title;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string link;
    bool cancelled = false;
    int changed_at = 0;
  };

  FakeGoogle() {
    const std::int64_t now = now_ms();
    events_["review"] = {"Design review", now + 5 * 60'000, now + 35 * 60'000, "https://meet.google.com/abc-defg-hij"};
    events_["standup"] = {"Team standup", now + 120 * 60'000, now + 135 * 60'000, ""};
    server_.on("GET", "/o/oauth2/v2/auth", [](const RecordedRequest& r) {
      const std::string back = fmt::format("{}?state={}&code=auth-code", r.param("redirect_uri").value_or(""),
                                           r.param("state").value_or(""));
      return FakeReply::text("", 302).header("Location", back);
    });
    server_.on("POST", "/token", [this](const RecordedRequest& r) { return token(r); });
    server_.on("POST", "/revoke", FakeReply::json(nlohmann::json::object()));
    server_.on("GET", "/calendar/v3/calendars/primary", [this](const RecordedRequest& r) {
      return guarded(r, [] { return FakeReply::json({{"id", kAccount}, {"summary", kAccount}}); });
    });
    server_.on("GET", "/calendar/v3/users/me/calendarList", [this](const RecordedRequest& r) {
      return guarded(r, [] {
        return FakeReply::json({{"items", {{{"id", kAccount}, {"summary", "Ann's calendar"},
                                            {"backgroundColor", "#16a765"}, {"accessRole", "owner"}}}}});
      });
    });
    server_.on("GET", "/calendar/v3/colors", FakeReply::json({{"event", nlohmann::json::object()}}));
    server_.on("GET", std::string(kEventsPath), [this](const RecordedRequest& r) {
      return guarded(r, [&] { return events_page(r); });
    });
  }

  std::string url() const { return server_.url(); }
  const testing::FakeServer& server() const { return server_; }

  void change(const std::string& id, const std::function<void(Event&)>& edit) {
    std::lock_guard<std::mutex> l(m_);
    edit(events_[id]);
    events_[id].changed_at = ++changes_;
  }
  // The access token in hand stops working (it expired early); the refresh token still works.
  void expire_access() {
    std::lock_guard<std::mutex> l(m_);
    ++issued_;
  }
  // Access tokens got with the refresh token so far.
  std::size_t refresh_grants() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests("POST", "/token")) n += r.body.find("grant_type=refresh_token") != std::string::npos;
    return n;
  }
  // Access withdrawn in the Google account: the refresh token is refused and so is every access token.
  void revoke() {
    std::lock_guard<std::mutex> l(m_);
    revoked_ = true;
  }
  // Incremental reads (with a sync token) of the calendar so far.
  std::size_t incremental_reads() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests("GET", kEventsPath)) n += r.param("syncToken").has_value();
    return n;
  }

 private:
  FakeReply token(const RecordedRequest& r) {
    std::lock_guard<std::mutex> l(m_);
    const bool code = r.body.find("grant_type=authorization_code") != std::string::npos;
    if (!code && revoked_) return FakeReply::json({{"error", "invalid_grant"}}, 400);
    if (code) revoked_ = false;
    ++issued_;
    nlohmann::json answer = {{"access_token", fmt::format("access-{}", issued_)}, {"expires_in", 3599}};
    if (code) answer["refresh_token"] = "refresh-token";
    return FakeReply::json(answer);
  }

  template <class Answer>
  FakeReply guarded(const RecordedRequest& r, Answer&& answer) {
    std::lock_guard<std::mutex> l(m_);
    if (revoked_ || r.header("Authorization") != fmt::format("Bearer access-{}", issued_))
      return FakeReply::json({{"error", {{"code", 401}}}}, 401);
    return answer();
  }

  FakeReply events_page(const RecordedRequest& r) {
    int since = -1;
    if (auto token = r.param("syncToken")) since = std::stoi(token->substr(1));
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [id, e] : events_) {
      if (since >= 0 && e.changed_at <= since) continue;
      if (e.cancelled) {
        items.push_back({{"id", id}, {"status", "cancelled"}});
        continue;
      }
      nlohmann::json item = {{"id", id}, {"status", "confirmed"}, {"summary", e.title},
                             {"start", {{"dateTime", rfc3339(e.start_ms)}}}, {"end", {{"dateTime", rfc3339(e.end_ms)}}}};
      if (!e.link.empty()) item["hangoutLink"] = e.link;
      items.push_back(item);
    }
    return FakeReply::json({{"items", items}, {"nextSyncToken", fmt::format("v{}", changes_)}});
  }

  testing::FakeServer server_;
  mutable std::mutex m_;
  std::map<std::string, Event> events_;
  int changes_ = 0;
  int issued_ = 0;
  bool revoked_ = false;
};

// The Microsoft identity platform's sign-in and token endpoints and Graph for one account with one
// calendar; a delta link names the change count it was handed out at.
class FakeMicrosoft {
 public:
  FakeMicrosoft() {
    const std::int64_t now = now_ms();
    events_["budget"] = {"Budget sync", now + 60 * 60'000, now + 90 * 60'000, "https://teams.microsoft.com/l/meetup-join/xyz"};
    events_["retro"] = {"Sprint retro", now + 180 * 60'000, now + 210 * 60'000, ""};
    server_.on("GET", "/common/oauth2/v2.0/authorize", [](const RecordedRequest& r) {
      const std::string back = fmt::format("{}?code=auth-code&state={}", r.param("redirect_uri").value_or(""),
                                           r.param("state").value_or(""));
      return FakeReply::text("", 302).header("Location", back);
    });
    server_.on("POST", "/common/oauth2/v2.0/token", [this](const RecordedRequest& r) {
      std::lock_guard<std::mutex> l(m_);
      const bool code = r.body.find("grant_type=authorization_code") != std::string::npos;
      if (!code && revoked_) return FakeReply::json({{"error", "invalid_grant"}}, 400);
      if (code) revoked_ = false;
      ++issued_;
      return FakeReply::json({{"access_token", fmt::format("access-{}", issued_)}, {"expires_in", 3599},
                              {"refresh_token", fmt::format("refresh-{}", issued_)}});
    });
    server_.on("GET", "/v1.0/me", [this](const RecordedRequest& r) {
      return guarded(r, [] { return FakeReply::json({{"mail", kOutlookAccount}, {"userPrincipalName", kOutlookAccount}}); });
    });
    server_.on("GET", "/v1.0/me/calendars", [this](const RecordedRequest& r) {
      return guarded(r, [] {
        return FakeReply::json({{"value", {{{"id", "cal-b"}, {"name", "Bob's calendar"}, {"hexColor", "#ff8800"}}}}});
      });
    });
    server_.on("GET", std::string(kDeltaPath), [this](const RecordedRequest& r) {
      return guarded(r, [&] { return delta_page(r); });
    });
  }

  std::string url() const { return server_.url(); }
  void change(const std::string& id, const std::function<void(FakeGoogle::Event&)>& edit) {
    std::lock_guard<std::mutex> l(m_);
    edit(events_[id]);
    events_[id].changed_at = ++changes_;
  }
  void revoke() {
    std::lock_guard<std::mutex> l(m_);
    revoked_ = true;
  }
  std::size_t incremental_reads() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests("GET", kDeltaPath)) n += r.param("$deltatoken").has_value();
    return n;
  }

  static constexpr std::string_view kOutlookAccount = "bob@example.com";
  static constexpr std::string_view kDeltaPath = "/v1.0/me/calendars/cal-b/calendarView/delta";

 private:
  template <class Answer>
  FakeReply guarded(const RecordedRequest& r, Answer&& answer) {
    std::lock_guard<std::mutex> l(m_);
    if (revoked_ || r.header("Authorization") != fmt::format("Bearer access-{}", issued_))
      return FakeReply::json({{"error", {{"code", "InvalidAuthenticationToken"}}}}, 401);
    return answer();
  }

  FakeReply delta_page(const RecordedRequest& r) {
    int since = -1;
    if (auto token = r.param("$deltatoken")) since = std::stoi(token->substr(1));
    nlohmann::json value = nlohmann::json::array();
    const auto graph_time = [](std::int64_t ms) {
      return nlohmann::json{{"dateTime", rfc3339(ms).substr(0, 19) + ".0000000"}, {"timeZone", "UTC"}};
    };
    for (const auto& [id, e] : events_) {
      if (since >= 0 && e.changed_at <= since) continue;
      if (e.cancelled) {
        value.push_back({{"id", id}, {"@removed", {{"reason", "deleted"}}}});
        continue;
      }
      nlohmann::json item = {{"id", id}, {"subject", e.title}, {"start", graph_time(e.start_ms)},
                             {"end", graph_time(e.end_ms)}};
      if (!e.link.empty()) item["onlineMeeting"] = {{"joinUrl", e.link}};
      value.push_back(item);
    }
    return FakeReply::json(
        {{"value", value}, {"@odata.deltaLink", server_.url(fmt::format("{}?$deltatoken=v{}", kDeltaPath, changes_))}});
  }

  testing::FakeServer server_;
  mutable std::mutex m_;
  std::map<std::string, FakeGoogle::Event> events_;
  int changes_ = 0;
  int issued_ = 0;
  bool revoked_ = false;
};

// The browser: follows the sign-in address, and so Google's redirect, back to the listener.
fs::path fake_browser(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path opener = folder / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\n(curl -sL -o /dev/null \"$1\" &)\nexit 0\n";
  ::chmod(opener.c_str(), 0755);
  return folder;
}

class CalendarAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    browser = fake_browser(fs::temp_directory_path() / fmt::format("vx-e2e-browser-{}", ::getpid()));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (browser.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("VX_GOOGLE_BASE", google.url().c_str(), 1);
    ::setenv("VX_MICROSOFT_BASE", microsoft.url().c_str(), 1);
  }
  // The application with `settings`, its pictures and logs in a folder of the test's own.
  void start(std::string_view settings, SceneOptions options = {}) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    scene = std::make_unique<Scene>("calendar_" + name, settings, options);
    ASSERT_FALSE(scene->failure()) << *scene->failure();
    ui = std::make_unique<AppUi>();
    ASSERT_EQ(scene->launcher({}), 0) << scene->app_report();
    ASSERT_TRUE(ui->press(pid(), "AXButton", "Calendars", kUiLimit)) << report();
  }
  // Connects the Google account from the Calendars screen with an own client.
  void connect_google(bool secret_known = false) {
    ASSERT_TRUE(fill("Google client ID", "vx-e2e.apps.example")) << report();
    if (!secret_known) {
      ASSERT_TRUE(fill("Google client secret", "vx-e2e-secret")) << report();
    }
    ASSERT_TRUE(ui->press(pid(), "AXButton", "Connect a Google account", kUiLimit)) << report();
    ASSERT_TRUE(ui->wait_for_text(pid(), "The account is connected.", kUiLimit)) << report();
    // The secret is kept by the application: the form is left empty for the next account (the bus
    // gives no password field's text, so the secret's field reads empty either way).
    for (const std::string_view name : {"Google client ID", "Google client secret"}) {
      auto field = ui->find(pid(), "", name, kUiLimit);
      ASSERT_TRUE(field) << name << report();
      EXPECT_EQ(field->text("AXValue").value_or(""), "") << name;
    }
  }
  void TearDown() override {
    ::unsetenv("VX_GOOGLE_BASE");
    ::unsetenv("VX_MICROSOFT_BASE");
    std::error_code ec;
    fs::remove_all(browser, ec);
  }

  int pid() { return scene->app_pid().value_or(-1); }

  bool shows(std::string_view text) { return ui->texts(pid()).find(text) != std::string::npos; }
  bool wait_gone(std::string_view text, std::chrono::milliseconds limit) {
    return testing::poll_until(limit, [&] { return !shows(text); }, 300ms);
  }
  // Types into the page's field of that accessible name.
  bool fill(std::string_view name, std::string_view text) {
    auto field = ui->find(pid(), "", name, kUiLimit);
    if (!field || !AppUi::click(field)) return false;
    type_text(scene->keys(), text);
    return true;
  }
  // The screen opened again: what it shows is read from the application, not kept from before.
  bool reopen_calendars() {
    return ui->press(pid(), "AXButton", "Meetings", kUiLimit) && ui->press(pid(), "AXButton", "Calendars", kUiLimit);
  }
  std::string report() { return "\n" + ui->texts(pid()) + scene->app_report(); }

  FakeGoogle google;
  FakeMicrosoft microsoft;
  fs::path browser;
  std::unique_ptr<Scene> scene;
  std::unique_ptr<AppUi> ui;
};

TEST_F(CalendarAccounts, GoogleAccountFromConnectToDisconnect) {
  start(R"({"notetaker": {"calendar": false, "remind_seconds": 600}})");
  if (HasFatalFailure()) return;
  // This build has no Google client of its own: the user gives theirs.
  connect_google();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(ui->wait_for_text(pid(), std::string(kAccount), kUiLimit)) << report();
  EXPECT_TRUE(ui->wait_for_text(pid(), "Ann's calendar", kUiLimit)) << report();
  ASSERT_TRUE(ui->wait_for_text(pid(), "Design review", kUiLimit)) << report();
  EXPECT_TRUE(shows("Team standup")) << report();
  EXPECT_TRUE(shows("https://meet.google.com/abc-defg-hij")) << report();
  (void)screenshot(scene->work() / "01-google-connected.png");
  // It starts within the reminder's ten minutes: the dictation bar's card names it.
  EXPECT_TRUE(ui->wait_for_text(pid(), "Design review", kUiLimit, "Vorbellix HUD")) << report();

  // Moved and cancelled at Google: the next scheduled refresh reads only the changes.
  google.change("review", [](FakeGoogle::Event& e) { e.title = "Design review moved"; });
  google.change("standup", [](FakeGoogle::Event& e) { e.cancelled = true; });
  const std::size_t before = google.incremental_reads();
  ASSERT_TRUE(testing::poll_until(kScheduleLimit, [&] { return google.incremental_reads() > before; }, 500ms))
      << "no scheduled refresh came" << report();
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] {
    return reopen_calendars() && ui->wait_for_text(pid(), "Design review moved", 5s) && !shows("Team standup");
  })) << report();

  // The access token stops working early: the refresh that meets it drops it, the next one gets a new
  // one with the refresh token, and the account shows no failure.
  google.expire_access();
  const std::size_t grants = google.refresh_grants();
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] {
    return ui->press(pid(), "AXButton", "Refresh", kUiLimit) && google.refresh_grants() > grants &&
           wait_gone("401", 10s);
  })) << report();
  EXPECT_TRUE(shows("Design review moved")) << report();

  // Access withdrawn in the Google account: a refresh says so at the account, and what it showed stays.
  google.revoke();
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] {
    return ui->press(pid(), "AXButton", "Refresh", kUiLimit) &&
           ui->wait_for_text(pid(), "Google access has expired — connect again (the server answered 400: "
                                                      "the sign-in has expired or was revoked)", 10s);
  })) << report();
  EXPECT_TRUE(shows("Design review moved")) << report();
  (void)screenshot(scene->work() / "02-google-revoked.png");

  // Connecting again (the secret is kept from the first time) clears it.
  connect_google(true);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_gone("Google access has expired", kUiLimit)) << report();
  EXPECT_TRUE(shows("Design review moved")) << report();

  // Disconnected: the account, its calendar and its meetings leave the screen; Google is told.
  ASSERT_TRUE(ui->press(pid(), "AXButton", "Disconnect", kUiLimit)) << report();
  ASSERT_TRUE(ui->wait_for_text(pid(), "ann@example.com is disconnected.", kUiLimit)) << report();
  EXPECT_TRUE(wait_gone("Ann's calendar", kUiLimit)) << report();
  EXPECT_TRUE(testing::poll_until(kUiLimit, [&] { return reopen_calendars() && !shows("Design review moved"); }))
      << report();
  EXPECT_FALSE(google.server().requests("POST", "/revoke").empty());
  (void)screenshot(scene->work() / "03-google-disconnected.png");
}

// The same road with an Outlook account, in a build that has a Microsoft application id (without one
// the screen says Outlook cannot be connected, and there is nothing to drive).
TEST_F(CalendarAccounts, OutlookAccountFromConnectToDisconnect) {
  start(R"({"notetaker": {"calendar": false}})");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] {
    return shows("Connect an Outlook account") || shows("This build has no Microsoft client");
  })) << report();
  if (!shows("Connect an Outlook account")) GTEST_SKIP() << "this build has no Microsoft client";

  const std::string account(FakeMicrosoft::kOutlookAccount);
  ASSERT_TRUE(ui->press(pid(), "AXButton", "Connect an Outlook account", kUiLimit)) << report();
  ASSERT_TRUE(ui->wait_for_text(pid(), "The account is connected.", kUiLimit)) << report();
  EXPECT_TRUE(ui->wait_for_text(pid(), account, kUiLimit)) << report();
  EXPECT_TRUE(ui->wait_for_text(pid(), "Bob's calendar", kUiLimit)) << report();
  ASSERT_TRUE(ui->wait_for_text(pid(), "Budget sync", kUiLimit)) << report();
  EXPECT_TRUE(shows("Sprint retro")) << report();
  EXPECT_TRUE(shows("https://teams.microsoft.com/l/meetup-join/xyz")) << report();
  (void)screenshot(scene->work() / "11-outlook-connected.png");

  microsoft.change("budget", [](FakeGoogle::Event& e) { e.title = "Budget sync moved"; });
  microsoft.change("retro", [](FakeGoogle::Event& e) { e.cancelled = true; });
  const std::size_t before = microsoft.incremental_reads();
  ASSERT_TRUE(testing::poll_until(kScheduleLimit, [&] { return microsoft.incremental_reads() > before; }, 500ms))
      << "no scheduled refresh came" << report();
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] {
    return reopen_calendars() && ui->wait_for_text(pid(), "Budget sync moved", 5s) && !shows("Sprint retro");
  })) << report();

  microsoft.revoke();
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] {
    return ui->press(pid(), "AXButton", "Refresh", kUiLimit) &&
           ui->wait_for_text(pid(), "Microsoft access has expired — connect again (the server answered 400: "
                                                      "the sign-in has expired or was revoked)", 10s);
  })) << report();
  EXPECT_TRUE(shows("Budget sync moved")) << report();
  (void)screenshot(scene->work() / "12-outlook-revoked.png");

  ASSERT_TRUE(ui->press(pid(), "AXButton", "Connect an Outlook account", kUiLimit)) << report();
  ASSERT_TRUE(ui->wait_for_text(pid(), "The account is connected.", kUiLimit)) << report();
  EXPECT_TRUE(wait_gone("Microsoft access has expired", kUiLimit)) << report();

  ASSERT_TRUE(ui->press(pid(), "AXButton", "Disconnect", kUiLimit)) << report();
  ASSERT_TRUE(ui->wait_for_text(pid(), account + " is disconnected.", kUiLimit)) << report();
  EXPECT_TRUE(wait_gone("Bob's calendar", kUiLimit)) << report();
  EXPECT_TRUE(testing::poll_until(kUiLimit, [&] { return reopen_calendars() && !shows("Budget sync moved"); }))
      << report();
  (void)screenshot(scene->work() / "13-outlook-disconnected.png");
}

// A call in a browser tab whose meeting code is the one of the coming Google meeting: the notes taken
// for it are tied to that meeting and take its title.
TEST_F(CalendarAccounts, NotesOfACallAreTiedToItsCalendarMeeting) {
  // No account needed for notes (as in the meeting scenes).
  start(R"({"account": {"enabled": false}, "notetaker": {"calendar": false, "detect_calls": true, "remind_seconds": null}})",
        SceneOptions{.meeting_models = true});
  if (HasFatalFailure()) return;
  connect_google();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ui->wait_for_text(pid(), "Design review", kUiLimit)) << report();

  CallWindow call("Meet - abc-defg-hij - Google Chrome", scene->pulse().server(), scene->work());
  ASSERT_TRUE(call.ok()) << "the call's window or its recorder did not start";
  auto take = ui->find(pid(), "AXButton", "Take notes", kUiLimit);
  ASSERT_TRUE(take) << "the bar's call card did not open" << report();
  ASSERT_TRUE(AppUi::click(take) || take->perform("AXPress"));
  const MeetingStore store(*scene);
  std::optional<StoredMeeting> tied;
  EXPECT_TRUE(testing::poll_until(kUiLimit, [&] {
    for (const auto& m : store.meetings())
      if (m.title == "Design review") tied = m;
    return tied.has_value();
  })) << "no meeting took the calendar meeting's title" << report();
  ASSERT_TRUE(tied) << scene->app_report();
  EXPECT_TRUE(tied->calendar_event_id && tied->calendar_event_id->starts_with("google:review@"))
      << tied->calendar_event_id.value_or("(none)");
  (void)screenshot(scene->work() / "21-notes-tied.png");
  // A log-out while the meeting records stops it and ends the program cleanly.
  const auto ended = scene->end_app(Ending::Signal);
  EXPECT_FALSE(ended) << *ended;
  call.close();
}

}  // namespace
}  // namespace vorbellix::e2e
