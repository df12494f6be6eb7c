#include "settings/store.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::settings::store {
namespace {

namespace stdfs = std::filesystem;
using core::log::Level;

class SettingsStore : public ::testing::Test {
 public:
  stdfs::path path() const { return home_.app_dir() / "settings.json"; }
  stdfs::path broken() const { return home_.app_dir() / "settings.json.broken"; }
  stdfs::path tmp() const { return home_.app_dir() / "settings.json.tmp"; }

  void write(const std::string& text) { testing::write_text(path(), text); }
  void write_doc(const Json& doc) { write(doc.dump(2)); }
  static Json factory_doc() { return settings_to_json_value(default_settings()); }

  std::vector<core::log::Record> store_log() const { return log_.of(kLogTarget); }
  std::vector<std::string> store_lines(Level level) const {
    std::vector<std::string> out;
    for (const auto& r : store_log())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  // Puts the file's modification time far in the past so that a rewrite shows.
  void age_file() const { ::utimbuf t{1'000'000, 1'000'000}; ASSERT_EQ(::utime(path().c_str(), &t), 0); }
  std::int64_t mtime() const {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? st.st_mtime : -1;
  }

  testing::TempHome home_;
  core::log::Capture log_;
};

TEST_F(SettingsStore, MissingFileGivesTheFactoryTreeSilently) {
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_TRUE(store_log().empty());
  EXPECT_FALSE(stdfs::exists(path()));
  EXPECT_EQ(settings_path(), path());
}

TEST_F(SettingsStore, UnreadableFilesAreSetAsideAndTheFactoryTreeIsUsed) {
  struct Row {
    const char* name;
    std::function<void(SettingsStore&)> make;
    std::string error;
    bool earlier_broken = true;  // an older settings.json.broken is there to be replaced
  };
  const Row rows[] = {
      {"lone brace", [](SettingsStore& t) { t.write("{"); },
       "could not load settings: settings are not valid JSON: EOF while parsing an object at line 1 column 1"},
      {"one bad boolean",
       [](SettingsStore& t) {
         Json doc = factory_doc();
         doc["general"]["launch_at_login"] = "yes";
         t.write_doc(doc);
       },
       "could not load settings: settings are not valid JSON: invalid type: string \"yes\", expected a boolean",
      },
      {"newer schema",
       [](SettingsStore& t) {
         Json doc = factory_doc();
         doc["schema_version"] = 32;
         t.write_doc(doc);
       },
       "could not load settings: settings are from schema version 32, newer than this build understands (31)",
      },
      {"root is a list", [](SettingsStore& t) { t.write("[1, 2]"); },
       "could not load settings: settings root must be a JSON object, found root"},
      {"a folder in the file's place", [](SettingsStore& t) { stdfs::create_directories(t.path()); },
       "could not load settings: could not read " + path().string() + ": Is a directory (os error 21)", false},
      {"an out-of-range float",
       [](SettingsStore& t) {
         Json doc = factory_doc();
         doc["audio"]["vad_sensitivity"] = 1e39;
         t.write_doc(doc);
       },
       "could not load settings: settings are not valid JSON: invalid value: floating point `1e+39`, expected f32",
      },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove_all(path());
    stdfs::remove_all(broken());
    if (r.earlier_broken) testing::write_text(broken(), "an earlier broken file");
    log_.clear();
    r.make(*this);
    EXPECT_EQ(load_settings(), default_settings());
    const auto errors = store_lines(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], r.error);
    EXPECT_EQ(store_lines(Level::Warn), std::vector<std::string>{"kept the unreadable settings at " + broken().string()});
    EXPECT_FALSE(stdfs::exists(path()));
    EXPECT_TRUE(stdfs::exists(broken()));
    if (r.earlier_broken) {
      EXPECT_NE(testing::read_text(broken()), "an earlier broken file");
    }
    log_.clear();
    EXPECT_EQ(load_settings(), default_settings());
    EXPECT_TRUE(store_log().empty());
  }
}

TEST_F(SettingsStore, AnOlderFileIsMigratedAndWrittenBack) {
  Json doc = factory_doc();
  doc["schema_version"] = 30;
  write_doc(doc);
  const Settings s = load_settings();
  EXPECT_EQ(s.schema_version, 31u);
  EXPECT_EQ(store_lines(Level::Info), std::vector<std::string>{"settings migrated forward to schema v31"});
  EXPECT_EQ(testing::read_text(path()), *serialize_settings_pretty(s));
  EXPECT_FALSE(stdfs::exists(tmp()));
}

TEST_F(SettingsStore, AnUpToDateFileIsNotWrittenBack) {
  Json doc = factory_doc();
  doc["snippets"]["items"] = Json::parse(R"([{"id": "1", "trigger": "t", "body": "b", "hotkey": ""}])");
  write_doc(doc);
  age_file();
  const Settings s = load_settings();
  EXPECT_EQ(mtime(), 1'000'000);
  EXPECT_TRUE(store_log().empty());
  ASSERT_EQ(s.snippets.items.size(), 1u);
  EXPECT_FALSE(s.snippets.items[0].hotkey);
}

TEST_F(SettingsStore, AccountsAreSwitchedOnOnceAndTheFileRewritten) {
  struct Row {
    const char* name;
    Json account;  // null: the section is missing
    bool enabled;
    bool rewritten;
  };
  const Row rows[] = {
      {"off without on_since", Json::parse(R"({"enabled": false})"), true, true},
      {"off with on_since null", Json::parse(R"({"enabled": false, "on_since": null})"), true, true},
      {"off after the switch-on", Json::parse(R"({"enabled": false, "on_since": "0.7.4"})"), false, false},
      {"no account section", nullptr, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log_.clear();
    Json doc = factory_doc();
    if (r.account.is_null()) doc.erase("account");
    else doc["account"] = r.account;
    write_doc(doc);
    age_file();
    const Settings s = load_settings();
    EXPECT_EQ(s.account.enabled, r.enabled);
    EXPECT_EQ(s.account.on_since, "0.7.4");
    EXPECT_EQ(mtime() != 1'000'000, r.rewritten);
    if (r.rewritten) {
      EXPECT_EQ(store_lines(Level::Info),
                std::vector<std::string>{"shipped transform prompts or clashing shortcuts brought up to date"});
      EXPECT_EQ(testing::read_text(path()), *serialize_settings_pretty(s));
    }
  }
}

TEST_F(SettingsStore, AFailedWriteBackIsLoggedAndTheLoadedTreeKept) {
  Json doc = factory_doc();
  doc["schema_version"] = 30;
  doc["general"]["onboarding_completed"] = true;
  write_doc(doc);
  stdfs::create_directories(tmp());
  const Settings s = load_settings();
  EXPECT_TRUE(s.general.onboarding_completed);
  EXPECT_EQ(store_lines(Level::Error),
            std::vector<std::string>{"could not write the migrated settings back: could not write " + tmp().string() +
                                     ": Is a directory (os error 21)"});
  EXPECT_EQ(testing::read_text(path()), doc.dump(2));
}

TEST_F(SettingsStore, UnknownRootKeysSurviveALoadAndASave) {
  Json doc = factory_doc();
  doc["zeta"] = Json::parse(R"({"list": [1, 2.5, -3]})");
  doc["alpha"] = "first";
  write_doc(doc);
  Settings s = load_settings();
  s.general.show_in_dock = false;
  save_settings(s);
  const std::string text = testing::read_text(path());
  const auto sync = text.find("\n  \"sync\": {");
  const auto alpha = text.find("\n  \"alpha\": \"first\",");
  const auto zeta = text.find("\n  \"zeta\": {");
  ASSERT_NE(sync, std::string::npos);
  EXPECT_LT(sync, alpha);
  EXPECT_LT(alpha, zeta);
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsStore, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(stdfs::exists(home_.app_dir()));
  Settings s = default_settings();
  s.history.retention_days = 0;
  save_settings(s);
  EXPECT_EQ(testing::read_text(path()), *serialize_settings_pretty(s));
  EXPECT_FALSE(stdfs::exists(tmp()));
  EXPECT_TRUE(store_log().empty());
}

TEST_F(SettingsStore, SaveThatCannotWriteTheTemporaryFileKeepsTheOldText) {
  save_settings(default_settings());
  const std::string before = testing::read_text(path());
  stdfs::create_directories(tmp());
  Settings s = default_settings();
  s.privacy.telemetry = true;
  save_settings(s);
  EXPECT_EQ(store_lines(Level::Error), std::vector<std::string>{"could not save settings: could not write " +
                                                                 tmp().string() + ": Is a directory (os error 21)"});
  EXPECT_EQ(testing::read_text(path()), before);
}

// What the file system sees: a load opens settings.json once; a save writes settings.json.tmp
// once and renames it over settings.json.
TEST_F(SettingsStore, LoadReadsOnceAndSaveWritesOnceAndRenames) {
  save_settings(default_settings());
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, home_.app_dir().c_str(), IN_ALL_EVENTS), 0);
  auto drain = [fd] {
    std::map<std::pair<std::string, std::uint32_t>, int> seen;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        const std::string name = e->len ? e->name : "";
        for (std::uint32_t bit : {IN_OPEN, IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE})
          if (e->mask & bit) ++seen[{name, bit}];
        p += sizeof(inotify_event) + e->len;
      }
    }
    return seen;
  };
  drain();
  (void)load_settings();
  auto seen = drain();
  EXPECT_EQ((seen[{"settings.json", IN_OPEN}]), 1);
  EXPECT_EQ((seen[{"settings.json", IN_MODIFY}]), 0);
  EXPECT_EQ((seen[{"settings.json.tmp", IN_OPEN}]), 0);

  save_settings(default_settings());
  seen = drain();
  EXPECT_EQ((seen[{"settings.json.tmp", IN_OPEN}]), 1);
  EXPECT_EQ((seen[{"settings.json.tmp", IN_CLOSE_WRITE}]), 1);
  EXPECT_EQ((seen[{"settings.json.tmp", IN_MOVED_FROM}]), 1);
  EXPECT_EQ((seen[{"settings.json", IN_MOVED_TO}]), 1);
  EXPECT_EQ((seen[{"settings.json", IN_OPEN}]), 0);
  ::close(fd);
}

}  // namespace
}  // namespace vorbellix::settings::store
