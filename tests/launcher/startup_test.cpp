#include "launcher/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"

namespace vorbellix::launcher::startup {
namespace {

namespace fs = std::filesystem;

class Startup : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path root() { return home.data_home() / "com.brindlet.vorbellix"; }
  fs::path old() { return home.data_home() / "com.brindlet.quenderbrook"; }
};

TEST_F(Startup, OnlyTheOldFolderIsMoved) {
  testing::write_text(old() / "settings.json", "{}");
  const bool took_over_predecessor = take_over_predecessor_folder();
  EXPECT_TRUE(took_over_predecessor);
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_TRUE(fs::exists(root() / "settings.json"));
  core::log::Capture cap;
  report_and_remove_login_item(Handoff{.took_over_predecessor = took_over_predecessor});
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "took over Quenderbrook's data directory (com.brindlet.quenderbrook)"));
}

TEST_F(Startup, BothFoldersOrAFileLeaveEverythingAlone) {
  testing::write_text(old() / "a", "1");
  testing::write_text(root() / "b", "2");
  EXPECT_FALSE(take_over_predecessor_folder());
  EXPECT_TRUE(fs::exists(old() / "a"));
  fs::remove_all(root());
  fs::remove_all(old());
  testing::write_text(old(), "not a folder");
  EXPECT_FALSE(take_over_predecessor_folder());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Startup, SymlinkToAFolderIsMovedAsTheLink) {
  fs::create_directories(home.root() / "real");
  fs::create_directories(home.data_home());
  fs::create_directory_symlink(home.root() / "real", old());
  EXPECT_TRUE(take_over_predecessor_folder());
  EXPECT_TRUE(fs::is_symlink(root()));
}

TEST_F(Startup, LayoutConversionMovesAllButTheKeptNames) {
  testing::write_text(root() / "settings.json", R"({"account":{"user_id":"u_123"}})");
  testing::write_text(root() / "history.sqlite", "x");
  testing::write_text(root() / "models" / "m.bin", "x");
  testing::write_text(root() / ".keys-from-quenderbrook", "");
  testing::write_text(root() / "profiles.lock", "");
  const auto legacy_move_report = convert_single_profile_layout(root());
  EXPECT_TRUE(fs::exists(root() / "profiles.lock"));
  EXPECT_TRUE(fs::exists(root() / "accounts/u_123/settings.json"));
  EXPECT_TRUE(fs::exists(root() / "accounts/u_123/history.sqlite"));
  EXPECT_TRUE(fs::exists(root() / "models/m.bin"));
  EXPECT_TRUE(fs::exists(root() / ".keys-from-quenderbrook"));
  EXPECT_EQ(testing::read_text(root() / "profile.json"), "{\n  \"active\": \"u_123\"\n}");
  EXPECT_EQ(legacy_move_report, (LegacyMove{"u_123", 2}));
  core::log::Capture cap;
  report_and_remove_login_item(Handoff{.legacy_move_report = legacy_move_report});
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "moved 2 personal entries into the profile u_123"));
}

TEST_F(Startup, ProfileNameFallsBackToLocal) {
  const char* docs[] = {
      R"({"account":{"user_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})",  // 65 bytes
      R"({"account":{"user_id":".hidden"}})",
      R"({"account":{"user_id":"a/b"}})",
      R"({"account":{"user_id":7}})",
      R"(not json)",
      R"({})",
      R"({"account":{"user_id":"u_1","n":1e400}})",
  };
  for (const char* doc : docs) {
    fs::remove_all(root());
    testing::write_text(root() / "settings.json", doc);
    convert_single_profile_layout(root());
    EXPECT_TRUE(fs::exists(root() / "accounts/local/settings.json")) << doc;
  }
  // Nested past the reader's limit, and a FIFO that no one writes (it must not stall the start).
  fs::remove_all(root());
  testing::write_text(root() / "settings.json", R"({"account":{"user_id":"u_1","x":)" + std::string(100000, '['));
  convert_single_profile_layout(root());
  EXPECT_TRUE(fs::exists(root() / "accounts/local/settings.json"));
  fs::remove_all(root());
  fs::create_directories(root());
  ASSERT_EQ(::mkfifo((root() / "settings.json").c_str(), 0600), 0);
  convert_single_profile_layout(root());
  EXPECT_TRUE(fs::is_fifo(root() / "accounts/local/settings.json"));
}

// Processes started together on a fresh data folder agree on one index: each runs in the profile
// it names, and no profile folder is left that it does not name.
TEST_F(Startup, ProcessesStartedTogetherAgreeOnOneProfile) {
  constexpr int kProcesses = 3;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(home.data_home());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < kProcesses; ++k) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(out[0]);
        run_data_folder_steps();
        const std::string line = account::profiles::resolve_running_profile().dir.string() + "\n";
        ::_exit(::write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
      }
      kids.push_back(pid);
    }
    ::close(out[1]);
    std::string lines;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto index = account::profiles::parse_index_file(root());
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->profiles.size(), 1u);
    const fs::path named = root() / "profiles" / index->profiles[0].id;
    std::string want;
    for (int k = 0; k < kProcesses; ++k) want += named.string() + "\n";
    EXPECT_EQ(lines, want);
    for (const auto& e : fs::directory_iterator(root() / "profiles")) EXPECT_EQ(e.path(), named);
  }
}

TEST_F(Startup, ExistingIndexIsLeftAlone) {
  testing::write_text(root() / "profile.json", R"({"active":"x"})");
  testing::write_text(root() / "settings.json", "{}");
  const auto legacy_move_report = convert_single_profile_layout(root());
  EXPECT_TRUE(fs::exists(root() / "settings.json"));
  EXPECT_FALSE(legacy_move_report.has_value());
}

TEST_F(Startup, MigrationReportFormatAndLoginItem) {
  EXPECT_EQ(fmt_migration_report({true, 1, 0, 0}),
            "Migration { created_index: true, moved_dirs: 1, failed_dirs: 0, removed_dirs: 0 }");
  testing::write_text(predecessor_login_item(), "[Desktop Entry]\n");
  core::log::Capture cap;
  report_and_remove_login_item({});
  EXPECT_FALSE(fs::exists(predecessor_login_item()));
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "removed Quenderbrook's login item"));
  cap.clear();
  report_and_remove_login_item({});
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(Startup, KeychainTakeoverRunsOnTheWorkersOnceByItsMarker) {
  auto mem = std::make_shared<secrets::MemoryStore>();
  ASSERT_TRUE(mem->write("com.brindlet.quenderbrook", "groq", "g").has_value());
  fs::create_directories(root());
  core::log::Capture cap;
  {
    core::threads::Workers workers;
    start_keychain_takeover(workers, mem);
  }
  // The workers were joined: the copy, its log line and the marker are all done.
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "took over 1 keyring entries from Quenderbrook"));
  EXPECT_TRUE(fs::exists(root() / kKeychainMarker));
  const int calls = mem->calls();
  core::threads::Workers workers;
  start_keychain_takeover(workers, mem);
  EXPECT_EQ(workers.size(), 0u);
  EXPECT_EQ(mem->calls(), calls) << "with the marker present the predecessor's service is not queried";
}

TEST_F(Startup, ATakeoverCutShortByQuittingWritesNoMarkerSoTheNextLaunchRunsItAgain) {
  auto mem = std::make_shared<secrets::MemoryStore>();
  ASSERT_TRUE(mem->write("com.brindlet.quenderbrook", "groq", "g").has_value());
  fs::create_directories(root());
  std::stop_source quitting;
  quitting.request_stop();
  // The quit ended the store's wait for this read.
  mem->fail_next(secrets::MemoryStore::Op::Read, 1, "cancelled");
  core::log::Capture cap;
  take_over_keychain(*mem, root() / kKeychainMarker, quitting.get_token());
  EXPECT_FALSE(fs::exists(root() / kKeychainMarker));
  EXPECT_TRUE(cap.contains(core::log::Level::Info,
                           "the keyring takeover was cut short by quitting; it runs again at the next launch"));
  {
    core::threads::Workers workers;
    start_keychain_takeover(workers, mem);
  }
  EXPECT_TRUE(fs::exists(root() / kKeychainMarker)) << "the next launch finishes it";
}

TEST_F(Startup, UnwritableMarkerIsLogged) {
  auto mem = std::make_shared<secrets::MemoryStore>();
  core::log::Capture cap;
  take_over_keychain(*mem, home.root() / "no/such/folder" / kKeychainMarker);
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "took over 0 keyring entries from Quenderbrook"));
  bool warned = false;
  for (const auto& r : cap.records())
    warned = warned || r.message.rfind("could not record the keyring takeover: ", 0) == 0;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace vorbellix::launcher::startup
