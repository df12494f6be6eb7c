// Account profiles through the real application, as a user meets them on the Account screen: a
// sign-in, another account added (the application comes back as the new account's profile), a
// switch back (from the screen) and forth (from the menu-bar item's menu), and the removal of the
// profile that is not running. The application starts
// again in the same process each time; every profile keeps its own settings and history.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "e2e/harness.hpp"
#include "e2e/meeting_scene.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/wait.hpp"
#include "fixtures/generated.hpp"

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fx = tests::fixtures;
using nlohmann::json;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr auto kUiLimit = 60s;
constexpr auto kRestartLimit = 120s;
constexpr std::string_view kReadyLine = "hotkey bound to Alt+Shift+Space";

// Access tokens the fake service hands out: unsigned, with an expiry far ahead.
const std::string kAdaToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LWFkYSIsImV4cCI6NDEwMjQ0NDgwMH0.x";
const std::string kBobToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LWJvYiIsImV4cCI6NDEwMjQ0NDgwMH0.x";
const json kAda = {{"id", "u-ada"}, {"email", "ada@example.com"}, {"name", "Ada"}};
const json kBob = {{"id", "u-bob"}, {"email", "bob@example.com"}, {"name", "Bob"}};

// The account service: each device sign-in is approved at its first poll, Ada's first, then Bob's.
void script_account_service(testing::FakeServer& service) {
  const auto code = [&](int n) {
    return FakeReply::json({{"device_code", "dc-" + std::to_string(n)},
                            {"user_code", "UC-" + std::to_string(n)},
                            {"verification_url", service.url("/verify")},
                            {"expires_in", 600},
                            {"interval", 1}});
  };
  service.on("POST", "/device/start", std::vector<FakeReply>{code(1), code(2)});
  service.on("GET", "/device/poll", [](const RecordedRequest& r) {
    const bool bob = r.param("device_code") == "dc-2";
    return FakeReply::json({{"status", "approved"},
                            {"access_token", bob ? kBobToken : kAdaToken},
                            {"refresh_token", bob ? "rt-bob" : "rt-ada"},
                            {"user", bob ? kBob : kAda}});
  });
  service.on("GET", "/me", [](const RecordedRequest& r) {
    const auto auth = r.header("Authorization").value_or("");
    if (auth == "Bearer " + kAdaToken) return FakeReply::json({{"user", kAda}});
    if (auth == "Bearer " + kBobToken) return FakeReply::json({{"user", kBob}});
    return FakeReply::json({{"error", {{"code", "unauthorized"}, {"message", "no session"}, {"details", nullptr}}}}, 401);
  });
  service.on("GET", "/events", FakeReply::silent());
  service.on("POST", "/usage/events", FakeReply::json(json::object()));
  service.on("POST", "/auth/logout", FakeReply::json(json::object()));
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::optional<json> read_json(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  try {
    return json::parse(in);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The profile's data folder whose settings carry the account of `email`.
std::optional<fs::path> folder_of(const Scene& scene, std::string_view email) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scene.data_root() / "profiles", ec)) {
    const auto doc = read_json(entry.path() / "settings.json");
    if (doc && doc->value("/account/email"_json_pointer, std::string()) == email) return entry.path();
  }
  return std::nullopt;
}

// How many of the process's open files are in `folder`.
std::size_t open_files_in(int pid, const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.parent_path() == folder) ++n;
  }
  return n;
}

// The rows of history.sqlite in one profile's folder (0 when it has none).
std::size_t history_rows(const fs::path& folder) {
  if (!fs::exists(folder / "history.sqlite")) return 0;
  db::OpenOptions options;
  options.access = db::Access::ReadOnly;
  options.wal = false;
  auto conn = db::Connection::open(folder / "history.sqlite", options);
  if (!conn) return 0;
  std::size_t n = 0;
  (void)db::query_all(*conn, "SELECT id FROM entries", {}, [&](const db::Row&) -> db::Status {
    ++n;
    return {};
  });
  return n;
}

class ProfilesRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    script_account_service(service);
    const json settings = {{"account", {{"enabled", true}, {"api_base_url", service.url()}}}};
    scene = std::make_unique<Scene>("profiles", settings.dump());
    ASSERT_FALSE(scene->failure()) << *scene->failure();
    ui = std::make_unique<AppUi>();
    pid = scene->app_pid().value_or(-1);
  }

  std::size_t starts() const { return count_of(scene->app_log_text(), kReadyLine); }

  // The profile the latest start runs as, by the name of its data folder.
  std::string running_profile() const {
    static constexpr std::string_view kRunning = "running as profile ";
    const std::string log = scene->app_log_text();
    const auto at = log.rfind(kRunning);
    if (at == std::string::npos) return {};
    const auto from = at + kRunning.size();
    return log.substr(from, log.find('\n', from) - from);
  }

  // After what restarts the application: the same process starts again and gets ready once more.
  void expect_restarted(std::size_t starts_before) {
    const bool again = testing::poll_until(kRestartLimit, [&] { return starts() > starts_before || !scene->app_pid(); });
    ASSERT_TRUE(again && scene->app_pid()) << "the application did not start again\n" << scene->app_report();
    EXPECT_EQ(*scene->app_pid(), pid) << "the restart is not the same process";
  }

  // Whether the profile's entry in profiles.json records a refresh of its session.
  bool refreshed(const std::string& id) const {
    const auto index = read_json(scene->data_root() / "profiles.json");
    if (!index || !index->contains("profiles")) return false;
    for (const auto& p : index->at("profiles"))
      if (p.value("id", "") == id) return p.contains("refreshedAt") && p.at("refreshedAt").is_string();
    return false;
  }

  // The main window on the Account screen, showing `text`.
  void open_account_screen(std::string_view text) {
    ASSERT_EQ(scene->launcher({}), 0) << scene->app_report();
    ASSERT_TRUE(ui->press(pid, "AXButton", "Account", kUiLimit)) << ui->texts(pid);
    ASSERT_TRUE(ui->wait_for_text(pid, text, kUiLimit)) << ui->texts(pid) << "\n" << scene->app_report();
  }

  // One dictation started and ended by `vorbellix --toggle`, its text delivered into the target
  // window (given the focus back from the main window).
  void dictate() {
    ASSERT_TRUE(scene->focus_window());
    const std::size_t before = scene->recordings_started();
    ASSERT_EQ(scene->launcher({"--toggle"}), 0);
    ASSERT_TRUE(scene->wait_for_recording(before, 30s)) << scene->app_report();
    scene->pulse().speak(scene->speech());
    ASSERT_TRUE(scene->pulse().wait_spoken(15s));
    ASSERT_TRUE(scene->pulse().wait_taken(15s));
    ASSERT_EQ(scene->launcher({"--toggle"}), 0);
    EXPECT_EQ(scene->wait_for_text(kDictatedText, 60s), kDictatedText) << scene->app_report();
  }

  testing::FakeServer service;
  std::unique_ptr<Scene> scene;
  std::unique_ptr<AppUi> ui;
  int pid = -1;
};

TEST_F(ProfilesRoad, AddSwitchBackAndRemoveTheOtherKeepEachProfilesOwnData) {
  // Signed in as Ada in the profile the first start made.
  open_account_screen("Sign in");
  ASSERT_TRUE(ui->press(pid, "AXButton", "Sign in", kUiLimit)) << ui->texts(pid);
  ASSERT_TRUE(ui->wait_for_text(pid, "ada@example.com", kUiLimit)) << ui->texts(pid) << "\n" << scene->app_report();
  const auto ada = folder_of(*scene, "ada@example.com");
  ASSERT_TRUE(ada) << "no profile folder holds Ada's account";

  // Another account: the application comes back as Bob's new profile.
  std::size_t before = starts();
  ASSERT_TRUE(ui->press(pid, "AXButton", "Add another account", kUiLimit)) << ui->texts(pid);
  ASSERT_NO_FATAL_FAILURE(expect_restarted(before));
  const auto bob = folder_of(*scene, "bob@example.com");
  ASSERT_TRUE(bob) << "no profile folder holds Bob's account";
  EXPECT_NE(*bob, *ada);
  EXPECT_EQ(running_profile(), bob->filename().string());
  // Ada, signed in but no longer running, has her session renewed by the refresh of inactive profiles.
  EXPECT_TRUE(testing::poll_until(kUiLimit, [&] { return refreshed(ada->filename().string()); })) << scene->app_report();
  ASSERT_NO_FATAL_FAILURE(open_account_screen("bob@example.com"));
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(testing::poll_until(kUiLimit, [&] { return history_rows(*bob) == 1; })) << history_rows(*bob);
  EXPECT_EQ(history_rows(*ada), 0u);

  // Back to Ada, whose history is her own, and to Bob again.
  before = starts();
  ASSERT_TRUE(ui->press(pid, "AXButton", "Switch", kUiLimit)) << ui->texts(pid);
  ASSERT_NO_FATAL_FAILURE(expect_restarted(before));
  EXPECT_EQ(running_profile(), ada->filename().string());
  ASSERT_NO_FATAL_FAILURE(open_account_screen("ada@example.com"));
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(testing::poll_until(kUiLimit, [&] { return history_rows(*ada) == 1; }))
      << history_rows(*ada) << " rows in " << *ada << "\n" << scene->app_report();
  EXPECT_EQ(history_rows(*bob), 1u);
  // This time from the menu-bar item's menu, whose entry names Bob's account.
  before = starts();
  const fs::path click = fx::source_dir() / "tests" / "e2e" / "click-menu-entry.sh";
  ASSERT_EQ(run_program({click.string(), std::to_string(pid), "bob@example.com"}, scene->work() / "menu.log", 90s), 0)
      << testing::read_text(scene->work() / "menu.log");
  ASSERT_NO_FATAL_FAILURE(expect_restarted(before));
  EXPECT_EQ(running_profile(), bob->filename().string());
  ASSERT_NO_FATAL_FAILURE(open_account_screen("bob@example.com"));
  // Three restarts on, the process holds its log open once: no start before handed its own on.
  const fs::path logs = fs::path(std::getenv("XDG_STATE_HOME")) / "com.brindlet.vorbellix" / "logs";
  EXPECT_EQ(open_files_in(pid, logs), 1u);

  // Ada's profile, not the running one, goes (its row is the first, before Bob's); Bob keeps running
  // with his history.
  before = starts();
  ASSERT_TRUE(ui->press(pid, "AXButton", "Remove", kUiLimit)) << ui->texts(pid);
  std::optional<json> index;
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] {
    index = read_json(scene->data_root() / "profiles.json");
    return index && index->at("profiles").size() == 1;
  })) << (index ? index->dump() : "no profiles.json") << "\n" << scene->app_report();
  EXPECT_EQ(index->at("profiles")[0].value("email", ""), "bob@example.com");
  EXPECT_FALSE(fs::exists(*ada));
  EXPECT_EQ(starts(), before);
  EXPECT_EQ(scene->app_pid().value_or(-1), pid);
  EXPECT_EQ(history_rows(*bob), 1u);
}

// Removing the profile that runs: the application starts again as the other one, and the start
// deletes the removed profile's folder and entry.
TEST_F(ProfilesRoad, RemovingTheRunningProfileStartsAgainAsTheOther) {
  open_account_screen("Sign in");
  ASSERT_TRUE(ui->press(pid, "AXButton", "Sign in", kUiLimit)) << ui->texts(pid);
  ASSERT_TRUE(ui->wait_for_text(pid, "ada@example.com", kUiLimit)) << ui->texts(pid) << "\n" << scene->app_report();
  const auto ada = folder_of(*scene, "ada@example.com");
  ASSERT_TRUE(ada);
  std::size_t before = starts();
  ASSERT_TRUE(ui->press(pid, "AXButton", "Add another account", kUiLimit)) << ui->texts(pid);
  ASSERT_NO_FATAL_FAILURE(expect_restarted(before));
  const auto bob = folder_of(*scene, "bob@example.com");
  ASSERT_TRUE(bob);
  ASSERT_NO_FATAL_FAILURE(open_account_screen("bob@example.com"));
  before = starts();
  ASSERT_TRUE(ui->press(pid, "AXButton", "Switch", kUiLimit)) << ui->texts(pid);
  ASSERT_NO_FATAL_FAILURE(expect_restarted(before));
  ASSERT_EQ(running_profile(), ada->filename().string());
  ASSERT_NO_FATAL_FAILURE(open_account_screen("ada@example.com"));

  // Ada's row, the first, is the running profile's.
  before = starts();
  ASSERT_TRUE(ui->press(pid, "AXButton", "Remove", kUiLimit)) << ui->texts(pid);
  ASSERT_NO_FATAL_FAILURE(expect_restarted(before));
  EXPECT_EQ(running_profile(), bob->filename().string());
  EXPECT_FALSE(fs::exists(*ada));
  const auto index = read_json(scene->data_root() / "profiles.json");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->at("profiles").size(), 1u) << index->dump();
  EXPECT_EQ(index->at("profiles")[0].value("email", ""), "bob@example.com");
  EXPECT_EQ(index->value("active", ""), bob->filename().string());
  ASSERT_NO_FATAL_FAILURE(open_account_screen("bob@example.com"));
}

// Signed out on every device while sync is on: the Sync screen offers what a signed-out user can do,
// turning sync off on this computer, and nothing that needs the account.
TEST(SyncPage, SignedOutEverywhereOffersTurningSyncOffAlone) {
  testing::FakeServer service;
  script_account_service(service);
  const json settings = {{"account", {{"enabled", true}, {"api_base_url", service.url()}}},
                         {"sync", {{"enabled", true}}}};
  Scene scene("sync-signed-out", settings.dump());
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  AppUi ui;
  const int pid = scene.app_pid().value_or(-1);
  ASSERT_EQ(scene.launcher({}), 0) << scene.app_report();
  ASSERT_TRUE(ui.press(pid, "AXButton", "Account", kUiLimit)) << ui.texts(pid);
  ASSERT_TRUE(ui.press(pid, "AXButton", "Sign in", kUiLimit)) << ui.texts(pid);
  ASSERT_TRUE(ui.wait_for_text(pid, "ada@example.com", kUiLimit)) << ui.texts(pid) << "\n" << scene.app_report();
  ASSERT_TRUE(ui.press(pid, "AXButton", "Sign out on every device", kUiLimit)) << ui.texts(pid);
  ASSERT_TRUE(ui.wait_for_text(pid, "Not signed in.", kUiLimit)) << ui.texts(pid) << "\n" << scene.app_report();
  ASSERT_TRUE(ui.press(pid, "AXButton", "Sync", kUiLimit)) << ui.texts(pid);
  ASSERT_TRUE(ui.wait_for_text(pid, "Sign in to Vorbellix to sync.", kUiLimit)) << ui.texts(pid);
  std::string shown;
  EXPECT_TRUE(testing::poll_until(kUiLimit, [&] {
    shown = ui.texts(pid);
    return shown.find("AXButton Turn sync off") != std::string::npos;
  }, 100ms)) << shown;
  EXPECT_EQ(shown.find("Sync now"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("erase the synced data"), std::string::npos) << shown;
  ASSERT_TRUE(ui.press(pid, "AXButton", "Turn sync off", kUiLimit)) << ui.texts(pid);
  EXPECT_TRUE(ui.wait_for_text(pid, "Sync is off.", kUiLimit)) << ui.texts(pid) << "\n" << scene.app_report();
  EXPECT_TRUE(testing::poll_until(kUiLimit, [&] {
    const auto stored = read_json(scene.settings_file());
    return stored && stored->contains("sync") && stored->at("sync").value("enabled", true) == false;
  }, 100ms));
}

}  // namespace
}  // namespace vorbellix::e2e
