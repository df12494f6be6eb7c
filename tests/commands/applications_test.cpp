/*
 * Tests the commands that list installed applications, link the program into a command folder,
 * open site pages and reveal the data folder. Each takes its outside world as arguments (folders
 * to scan, a source of running clients, the executable's path, a URL opener or a reveal callback),
 * so the tests supply temporary folders and small lambdas. Most call the command functions
 * directly and compare whole results or JSON text. One goes through the dispatcher, a headless
 * shell and the shared blocking pool instead, to show that nested blocking work does not deadlock.
 */
#include "commands/applications.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <vector>

#include "app/shell_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "platform/url_opener.hpp"

namespace vorbellix::commands::applications {
namespace {

namespace fs = std::filesystem;
using vorbellix::testing::write_text;

// The second group carries its own Name, so a parser that ignored group headers could answer "New
// window". `extra` lands in the main group and must end with a newline, or the next header would
// join its last line.
std::string entry(std::string_view name, std::string_view extra = "") {
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\n{}[Desktop Action new]\nName=New window\n", name, extra);
}

class InstalledApps : public ::testing::Test {
 protected:
  vorbellix::testing::TempHome home_;
  // Both folders are built from home_, so home_ has to be declared before them. Neither exists
  // until a test writes into it.
  fs::path user_ = home_.root() / "user-apps";
  fs::path system_ = home_.root() / "system-apps";
};

TEST_F(InstalledApps, EntriesThenRunningClientsSortedByName) {
  write_text(user_ / "org.zeta.Zeta.desktop", entry("zeta"));
  write_text(user_ / "org.alpha.Alpha.desktop", entry("  Alpha  "));
  write_text(system_ / "org.beta.Beta.desktop", entry("beta"));
  // The user's entry wins over the system one of the same id.
  write_text(system_ / "org.alpha.Alpha.desktop", entry("Alpha (system)"));
  // The suffix is matched with its case, so this file is left out of the result.
  write_text(system_ / "org.upper.Upper.DESKTOP", entry("Upper"));
  // Subfolders are not searched, so this entry is left out too.
  write_text(system_ / "nested" / "org.deep.Deep.desktop", entry("Deep"));
  // Taking the suffix away would leave an empty id; the file is not listed.
  write_text(system_ / ".desktop", entry("Dot"));
  write_text(system_ / "com.brindlet.vorbellix.desktop", entry("Vorbellix"));
  write_text(system_ / "org.removed.Gone.desktop", entry("Gone", "Hidden=true\n"));
  write_text(system_ / "not-an-entry.desktop", "just text\n");
  // An entry without a Name is kept with an empty one, which puts it first in the sorted list.
  write_text(system_ / "org.noname.App.desktop", "[Desktop Entry]\nType=Application\n");
  AppSources sources;
  // Order decides between equal ids: the user folder comes first, so "Alpha" beats "Alpha
  // (system)". A folder that does not exist is passed over without an error.
  sources.folders = {user_, home_.root() / "missing", system_};
  sources.running = [] {
    // The running beta client shares its id with an entry already found, so the entry's name
    // "beta" stays. gimp has no entry and is added, while the program's own id is dropped here
    // just as it is among the entries.
    return std::vector<RunningClient>{{"org.beta.Beta", "Beta window"}, {"gimp", "Gimp"}, {"com.brindlet.vorbellix", "Vorbellix"}};
  };
  const auto apps = installed_apps(sources);
  // The sort ignores case: by byte value "Alpha" and "Gimp" would both come before "beta". The
  // spaces around "  Alpha  " are trimmed.
  EXPECT_EQ(apps, (std::vector<InstalledApp>{{"org.noname.App", ""},
                                             {"org.alpha.Alpha", "Alpha"},
                                             {"org.beta.Beta", "beta"},
                                             {"gimp", "Gimp"},
                                             {"org.zeta.Zeta", "zeta"}}));
  EXPECT_EQ(installed_apps_json({{"a", "A"}}).dump(), R"([{"bundle_id":"a","name":"A"}])");
}

TEST_F(InstalledApps, EqualNamesKeepTheirCollectionOrder) {
  write_text(user_ / "b.desktop", entry("Same"));
  // Entries are collected before running clients, giving b, a, c. A tie broken by id would give a,
  // b, c, so this order shows a stable sort on the name alone.
  AppSources sources{{user_}, [] { return std::vector<RunningClient>{{"a", "same"}, {"c", "SAME"}}; }};
  const auto apps = installed_apps(sources);
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].bundle_id, "b");
  EXPECT_EQ(apps[1].bundle_id, "a");
  EXPECT_EQ(apps[2].bundle_id, "c");
}

// Page calls reach the program's commands on the blocking pool; installed_apps waits there for its
// scan, which is blocking work itself. Run in place on the pool as a direct command is, more calls at
// once than the pool has threads must all answer, the first ones holding every thread as they start.
TEST_F(InstalledApps, MoreCallsOnTheBlockingPoolThanItHasThreadsAllAnswer) {
  write_text(user_ / "org.alpha.Alpha.desktop", entry("Alpha"));
  // This executor runs a task on the thread that hands it over, so the command stays on the pool
  // thread that made the call.
  auto dispatcher = std::make_shared<Dispatcher>([](std::function<void()> task) { task(); });
  register_application_commands(*dispatcher, [folder = user_](platform::Shell&) {
    Services s;
    s.sources.folders = {folder};
    s.sources.running = [] { return std::vector<RunningClient>{}; };
    return s;
  });
  auto shell = vorbellix::testing::headless_shell(
      [&](platform::ShellBuilder& b) { b.invoke_handler(command_handler(dispatcher)); });
  shell->run({});

  // Has to equal the real pool size. With fewer threads in the pool the latch below could not
  // open; with more, some would stay free and the test would prove nothing.
  constexpr int kPoolThreads = 4;  // the process runtime's blocking pool
  constexpr int kCalls = 3 * kPoolThreads;
  // Shared, so that tasks still running after a failed assertion has left the test keep a live
  // latch.
  auto every_thread_busy = std::make_shared<std::latch>(kPoolThreads);
  std::vector<std::future<PageAnswer>> answers;
  for (int i = 0; i < kCalls; ++i) {
    answers.push_back(core::Runtime::global().spawn_blocking([shell, every_thread_busy, i] {
      // The first four tasks wait for one another, so each holds a thread before any of them calls
      // the command. The other eight queue behind them.
      if (i < kPoolThreads) every_thread_busy->arrive_and_wait();
      return shell->invoke_text("main", "installed_apps", core::json::Json::object(), "app://localhost/index.html");
    }));
  }
  // Polls with a deadline, because get() on a deadlocked call would block the test for good.
  ASSERT_TRUE(vorbellix::testing::wait_until("every page call's answer", std::chrono::seconds(20), [&] {
    for (auto& answer : answers)
      if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  }));
  for (auto& answer : answers)
    EXPECT_EQ(answer.get(), PageAnswer(JsonText{R"([{"bundle_id":"org.alpha.Alpha","name":"Alpha"}])"}));
}

TEST(DesktopEntry, NameOfTheMainGroup) {
  // Carriage returns and the spaces around key and value are removed, and the translated Name[de]
  // does not replace the plain Name.
  EXPECT_EQ(desktop_entry_display_name("[Desktop Entry]\r\nName = Files \r\nName[de]=Dateien\r\n"), "Files");
  EXPECT_EQ(desktop_entry_display_name("[Other]\nName=No\n"), std::nullopt);
  EXPECT_EQ(desktop_entry_display_name("[Desktop Entry]\nHidden=true\nName=Gone\n"), std::nullopt);
}

// Points a CliLink at a temporary folder. The executable callback reads exe_ at call time, so a
// test "moves" the program by assigning a new path to exe_.
class CliLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.root() / "usr-local-bin";
    fs::create_directories(bin_);
    exe_ = write_text(home_.root() / "app" / "vorbellix-app", "#!/bin/sh\n");
    cli_.link = bin_ / "vorbellix";
    cli_.executable = [this]() -> std::expected<fs::path, std::string> { return exe_; };
  }
  std::string status() { return cli_status(cli_).dump(); }
  std::string state(bool installed, bool stale) {
    // Doubled braces are fmt's escape for literal ones. The path is inserted without JSON
    // escaping, so it must hold no quote or backslash.
    return fmt::format(R"({{"installed":{},"path":"{}","stale":{}}})", installed, cli_.link.string(), stale);
  }
  vorbellix::testing::TempHome home_;
  fs::path bin_, exe_;
  CliLink cli_;
};

TEST_F(CliLinkTest, InstallStatusMoveAndRemove) {
  EXPECT_EQ(status(), state(false, false));
  core::log::Capture log;
  auto installed = install_cli(cli_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->dump(), state(true, false));
  EXPECT_EQ(fs::read_symlink(cli_.link), exe_);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "command line installed at " + cli_.link.string()));
  // The program moved: the link now points at an old place.
  exe_ = home_.root() / "elsewhere" / "vorbellix-app";
  // The old target still exists, so stale comes from comparing the link with the current
  // executable, not from a broken link.
  EXPECT_EQ(status(), state(true, true));
  // Installing again replaces the link, and a plain file there too.
  ASSERT_TRUE(install_cli(cli_));
  EXPECT_EQ(status(), state(true, false));
  auto removed = remove_cli(cli_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->dump(), state(false, false));
  // Removing a link that is not there is reported as an error, not as success.
  auto again = remove_cli(cli_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "could not remove " + cli_.link.string() + ": No such file or directory");
  write_text(cli_.link, "a file in the way");
  ASSERT_TRUE(install_cli(cli_));
  EXPECT_EQ(fs::read_symlink(cli_.link), exe_);
  // Nothing but the link is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin_), fs::directory_iterator()), 1);
}

TEST_F(CliLinkTest, RelativeTargetCountsAsStale) {
  // The target is stored as given and resolves to nothing in this folder. Status still counts the
  // link as installed, but a relative target does not equal the absolute executable path.
  ASSERT_EQ(::symlink("vorbellix-app", cli_.link.c_str()), 0);
  EXPECT_EQ(status(), state(true, true));
}

TEST_F(CliLinkTest, MissingFolderNamesTheCommandsThatMakeIt) {
  cli_.link = home_.root() / "nowhere" / "vorbellix";
  const std::string dir = (home_.root() / "nowhere").string();
  auto r = install_cli(cli_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("{0} does not exist. Create it once with: sudo mkdir -p {0} && sudo chown $(whoami) {0}", dir));
  // A bare name has no parent folder, which gets its own answer instead of the mkdir advice.
  cli_.link = "vorbellix";
  EXPECT_EQ(install_cli(cli_).error(), "no directory to install into");
}

TEST_F(CliLinkTest, FailedCreationKeepsTheOldLinkAndSaysHowToFixItByHand) {
  ASSERT_TRUE(install_cli(cli_));
  const fs::path old_target = exe_;
  // A target the system refuses to store in a link (longer than a path may be), whoever runs this.
  exe_ = fs::path("/") / std::string(5'000, 'x');
  auto r = install_cli(cli_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("could not write {0}: File name too long. By hand: sudo ln -sf {1} {0}", cli_.link.string(),
                                   exe_.string()));
  // The old link survives the failure, so an install must not delete it before the new one has
  // been made.
  EXPECT_EQ(fs::read_symlink(cli_.link), old_target);
  // A folder in the link's place cannot be replaced by a rename: it stays as it was.
  ASSERT_TRUE(remove_cli(cli_));
  // The file inside makes this a folder that is not empty, and it also shows afterwards that
  // nothing was cleared out.
  write_text(cli_.link / "kept", "x");
  exe_ = old_target;
  auto blocked = install_cli(cli_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("could not write " + cli_.link.string() + ": ")) << blocked.error();
  EXPECT_TRUE(fs::exists(cli_.link / "kept"));
  // A count of one means that the failed attempt left no temporary link beside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin_), fs::directory_iterator()), 1);
}

TEST_F(CliLinkTest, UnreadableExecutableAnswersTheSystemsText) {
  cli_.executable = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("No such file")); };
  EXPECT_EQ(install_cli(cli_).error(), "No such file");
  // Status does not pass the executable's error on; with no link present it gives the ordinary
  // "not installed" answer.
  EXPECT_EQ(status(), state(false, false));
}

TEST(Site, PagesAndTheRecordingOpener) {
  platform::headless::RecordingUrlOpener opener;
  // "home" opens the root of the site, while the other names become the path.
  for (const char* page : {"home", "guide", "releases", "download"}) ASSERT_TRUE(open_site(&opener, page));
  EXPECT_EQ(opener.opened, (std::vector<std::string>{std::string(kSiteBase) + "/", std::string(kSiteBase) + "/guide",
                                                     std::string(kSiteBase) + "/releases", std::string(kSiteBase) + "/download"}));
  EXPECT_EQ(open_site(&opener, "Guide").error(), "no such page on the site: Guide");
  // Still four: the refused name, which differs from "guide" in case alone, did not reach the
  // opener.
  EXPECT_EQ(opener.opened.size(), 4u);
}

TEST(DataFolder, RevealShowsTheCanonicalFolder) {
  vorbellix::testing::TempHome home;
  const fs::path real = home.root() / "data";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home.root() / "link");
  std::optional<fs::path> shown;
  ASSERT_TRUE(reveal_data_dir(home.root() / "link", [&](const fs::path& p) -> std::expected<void, std::string> {
    shown = p;
    return {};
  }));
  // The expected path is made canonical too, since the temporary folder may itself lie behind a
  // link.
  EXPECT_EQ(shown, fs::canonical(real));
  // The callback would succeed, so this failure comes from the missing folder itself.
  EXPECT_FALSE(reveal_data_dir(home.root() / "missing", [](const fs::path&) -> std::expected<void, std::string> { return {}; }));
  EXPECT_EQ(reveal_data_dir(real, [](const fs::path&) -> std::expected<void, std::string> {
              return std::unexpected(std::string("no file manager"));
            }).error(),
            "no file manager");
}

}  // namespace
}  // namespace vorbellix::commands::applications
