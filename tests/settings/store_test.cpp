/*
 * Tests loading and saving the settings file against a real file system under a temporary home. A
 * load reads the file, migrates and repairs the tree, and writes it back only if that changed
 * something worth storing; a file it cannot use is moved to settings.json.broken and the factory
 * tree is returned. A save writes a temporary file and renames it over the old one, so a failure
 * leaves the old text. Since neither call throws or returns an error here, the tests judge by the
 * files and the captured log.
 */
#include "settings/store.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::settings::store {
namespace {

namespace stdfs = std::filesystem;
using core::log::Level;

// Writes to regular files fail with EFBIG past `bytes` while it lives (how a save's temporary file
// is made to fail when the tests run as root, for whom permissions do not count).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Passing the limit raises SIGXFSZ, which by default ends the process; with the signal
    // ignored, write() returns EFBIG instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  // The limit goes back first and the handler second, so no write can meet the low limit with the
  // default signal action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

// GoogleTest builds a new fixture object for each test, so each starts with its own home and log
// capture. The helpers are public because the table rows call them through a SettingsStore
// reference.
class SettingsStore : public ::testing::Test {
 public:
  stdfs::path path() const { return home_.app_dir() / "settings.json"; }
  stdfs::path broken() const { return home_.app_dir() / "settings.json.broken"; }
  // The temporary files a save leaves behind: settings.json.<random>.tmp.
  std::vector<stdfs::path> temporaries() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    // If the folder cannot be opened, ec is set and the loop does not run, which gives an empty
    // list and no exception. Any name ending in .tmp is collected, not only those made by a save.
    for (auto it = stdfs::directory_iterator(home_.app_dir(), ec); !ec && it != stdfs::directory_iterator(); ++it)
      if (it->path().extension() == ".tmp") out.push_back(it->path());
    return out;
  }
  // Expects one line "<lead>could not write <folder>/settings.json.<random>.tmp: File too large".
  void expect_temporary_write_fault(const std::vector<std::string>& lines, const std::string& lead) const {
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = lead + "could not write " + (home_.app_dir() / "settings.json.").string();
    const std::string tail = ".tmp: File too large";
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
    // Head and tail leave the random part unchecked; the total length fixes it at 12 characters,
    // as in settings.json.0123456789ab.tmp.
    EXPECT_EQ(lines[0].size(), head.size() + 12 + tail.size()) << lines[0];
  }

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
  // Whole seconds, too coarse to show a rewrite soon after the first write, which is why tests
  // call age_file() first. A missing file gives -1.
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
         // One above the newest known version, 31: the smallest number that must be refused.
         doc["schema_version"] = 32;
         t.write_doc(doc);
       },
       "could not load settings: settings are from schema version 32, newer than this build understands (31)",
      },
      {"root is a list", [](SettingsStore& t) { t.write("[1, 2]"); },
       "could not load settings: settings root must be a JSON object, found root"},
      {"a folder in the file's place", [](SettingsStore& t) { stdfs::create_directories(t.path()); },
       "could not load settings: could not read " + path().string() + ": Is a directory", false},
      {"an out-of-range float",
       [](SettingsStore& t) {
         Json doc = factory_doc();
         // Fits a double but not a 32-bit float, whose largest value is about 3.4e38, so the JSON
         // text is valid and the fault shows only when the field is read.
         doc["audio"]["vad_sensitivity"] = 1e39;
         t.write_doc(doc);
       },
       "could not load settings: settings are not valid JSON: invalid value: floating point `1e+39`, expected f32",
      },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The previous row may have left a folder here, so a plain remove would not be enough for
    // every case.
    stdfs::remove_all(path());
    stdfs::remove_all(broken());
    // The folder row goes without an older file, since rename(2) refuses to put a folder over a
    // regular file.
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
      // The older broken file must have given way to the new one; only the latest is kept.
      EXPECT_NE(testing::read_text(broken()), "an earlier broken file");
    }
    log_.clear();
    // With the bad file moved away, a second load finds nothing and is silent, so the error is
    // reported once and not at each start.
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
  // The text on disk must be exactly what the returned tree serializes to, so the next load has
  // nothing left to migrate.
  EXPECT_EQ(testing::read_text(path()), *serialize_settings_pretty(s));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(SettingsStore, AnUpToDateFileIsNotWrittenBack) {
  Json doc = factory_doc();
  // The empty hotkey is read as none, but that alone is not a reason to rewrite the file: the time
  // set by age_file() stays and nothing is logged.
  doc["snippets"]["items"] = Json::parse(R"([{"id": "1", "trigger": "t", "body": "b", "hotkey": ""}])");
  write_doc(doc);
  age_file();
  const Settings s = load_settings();
  EXPECT_EQ(mtime(), 1'000'000);
  EXPECT_TRUE(store_log().empty());
  ASSERT_EQ(s.snippets.items.size(), 1u);
  EXPECT_FALSE(s.snippets.items[0].hotkey);
}

// The field on_since records that the switch-on has happened. Without it, enabled false becomes
// true and the file is rewritten; with "0.7.4" present, false is kept as it stands. A missing
// section takes the factory values, which already hold both, so no rewrite is needed.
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
    // A null here stands for the missing section; writing it into the document would test a null
    // section instead.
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
  Settings s;
  {
    // Sixteen bytes are less than any settings text, so the write-back fails partway, while
    // reading is not affected. The inner scope lifts the limit before the checks run.
    FileSizeLimit limit(16);
    s = load_settings();
  }
  EXPECT_TRUE(s.general.onboarding_completed);
  expect_temporary_write_fault(store_lines(Level::Error), "could not write the migrated settings back: ");
  // The old text, still stamped 30, must survive so that the next load can migrate it again.
  EXPECT_EQ(testing::read_text(path()), doc.dump(2));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(SettingsStore, UnknownRootKeysSurviveALoadAndASave) {
  Json doc = factory_doc();
  // Added before alpha, although the saved text must show alpha first: unknown keys follow sync,
  // the last known section checked here, in order of name.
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
  // Reading back gives an equal tree, so the unknown keys count in the comparison and are not lost
  // on the second pass either.
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsStore, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
  // Makes sure that the fixture has not created the folder, or the save would not have to.
  ASSERT_FALSE(stdfs::exists(home_.app_dir()));
  Settings s = default_settings();
  s.history.retention_days = 0;
  save_settings(s);
  EXPECT_EQ(testing::read_text(path()), *serialize_settings_pretty(s));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(store_log().empty());
}

TEST_F(SettingsStore, SaveThatCannotWriteTheTemporaryFileKeepsTheOldText) {
  save_settings(default_settings());
  const std::string before = testing::read_text(path());
  Settings s = default_settings();
  s.privacy.telemetry = true;
  {
    FileSizeLimit limit(16);
    save_settings(s);
  }
  // The same fault as in a failed write-back, but with another lead, so the log tells which of the
  // two paths failed.
  expect_temporary_write_fault(store_lines(Level::Error), "could not save settings: ");
  EXPECT_EQ(testing::read_text(path()), before);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(SettingsStore, ASaveTooLargeToLoadBackKeepsTheOldText) {
  save_settings(default_settings());
  const std::string before = testing::read_text(path());
  Settings s = default_settings();
  Json deep = 0;
  // Each pass wraps the value in one more array, 120 in all. Indented by two spaces per level, one
  // copy takes about 30,000 bytes, so the 2300 copies below come to some 69.6 million: over the
  // limit of 67,108,864, and 66.3 MiB shows as 67 in the message. Written compactly they would
  // take under 1 MB, so it is the indented size that counts.
  for (int i = 0; i < 120; ++i) deep = Json::array({deep});
  s.extra["x"] = Json(std::vector<Json>(2300, deep));
  log_.clear();
  save_settings(s);
  EXPECT_EQ(store_lines(Level::Error),
            std::vector<std::string>{"could not save settings: could not write " + path().string() +
                                     ": the settings would take 67 MB written out, more than the 64 MB a settings "
                                     "file may hold: remove dictionary entries or snippets"});
  EXPECT_EQ(testing::read_text(path()), before);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(SettingsStore, HostileFilesInPlaceOfSettingsAreSetAside) {
  struct Row {
    const char* name;
    std::function<void(SettingsStore&)> make;
    std::string error;
  };
  // Opening a FIFO that has no writer normally blocks, and /dev/zero never ends, so both must be
  // turned down by file type before anything is read from them.
  const std::string not_regular = "could not load settings: could not read " + path().string() + ": not a regular file";
  // 1e400 is beyond the largest double, about 1.8e308, so the parser itself refuses it, unlike
  // 1e39 in the earlier table. In the nesting row the text before the brackets is 6 columns wide,
  // so column 134 is the 128th bracket: the parser stops there and does not recurse through all
  // 100,000.
  const Row rows[] = {
      {"a number beyond a double",
       [](SettingsStore& t) { t.write("{\n  \"schema_version\": 31,\n  \"general\": {\"x\": 1e400}\n}"); },
       "could not load settings: settings are not valid JSON: number out of range at line 3 column 20"},
      {"nesting 100,000 deep", [](SettingsStore& t) { t.write("{\"a\": " + std::string(100000, '[')); },
       "could not load settings: settings are not valid JSON: recursion limit exceeded at line 1 column 134"},
      {"a FIFO", [](SettingsStore& t) { ASSERT_EQ(::mkfifo(t.path().c_str(), 0600), 0); }, not_regular},
      {"a link to /dev/zero", [](SettingsStore& t) { stdfs::create_symlink("/dev/zero", t.path()); }, not_regular},
      {"a file above 64 MiB",
       [](SettingsStore& t) {
         t.write("{}");
         // Grows the file to 67,108,865 bytes, one over the limit, without writing them out.
         stdfs::resize_file(t.path(), (64u << 20) + 1);
       },
       "could not load settings: could not read " + path().string() +
           ": the file is larger than the 67108864 bytes allowed for it"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::create_directories(home_.app_dir());
    stdfs::remove_all(path());
    stdfs::remove_all(broken());
    log_.clear();
    r.make(*this);
    EXPECT_EQ(load_settings(), default_settings());
    EXPECT_EQ(store_lines(Level::Error), std::vector<std::string>{r.error});
    // symlink_status looks at the link and not at what it points to; otherwise the /dev/zero row
    // would report on the device. The link itself must have moved.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path())));
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(broken())));
  }
}

TEST_F(SettingsStore, ASaveThroughALinkReplacesItsTargetAndKeepsTheLink) {
  const stdfs::path target = home_.root() / "dotfiles" / "vorbellix.json";
  testing::write_text(target, "{}");
  stdfs::create_directories(home_.app_dir());
  stdfs::create_symlink(target, path());
  Settings s = default_settings();
  s.general.show_in_dock = false;
  save_settings(s);
  // A rename straight onto settings.json would replace the link with a regular file and leave the
  // target stale, so the save has to resolve the link first.
  EXPECT_TRUE(stdfs::is_symlink(path()));
  EXPECT_EQ(testing::read_text(target), *serialize_settings_pretty(s));
  EXPECT_EQ(load_settings(), s);
  EXPECT_TRUE(store_log().empty());
}

// Processes that save different trees while this one loads: no load ever sees a partial file (so
// nothing is set aside), and each sees one of the saved trees.
TEST_F(SettingsStore, ProcessesSavingAtOnceNeverShowAPartialFile) {
  Settings a = default_settings();
  Settings b = default_settings();
  b.general.show_in_dock = !a.general.show_in_dock;
  // Makes b much longer than a, so a file cut short or mixed from both could not pass for either
  // tree.
  for (int i = 0; i < 300; ++i) b.dictionary.terms.push_back({"term " + std::to_string(i), {}});
  // Saved before the children start, so that the first load finds a file and does not return
  // factory settings for want of one.
  save_settings(a);
  std::vector<pid_t> savers;
  for (const Settings* tree : {&a, &b}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, which skips destructors and exit handlers; a normal return
      // would run the rest of the test in the child and clean up the home the parent still uses.
      for (int i = 0; i < 60; ++i) save_settings(*tree);
      ::_exit(0);
    }
    savers.push_back(pid);
  }
  int other = 0;
  for (int i = 0; i < 120; ++i) {
    const Settings got = load_settings();
    if (!(got == a) && !(got == b)) ++other;
  }
  for (pid_t pid : savers) {
    int status = 0;
    // Each child is waited for before the folder is checked, as a saver still running could
    // rightly have a temporary file there.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(store_lines(Level::Error).empty());
  EXPECT_FALSE(stdfs::exists(broken()));
  EXPECT_TRUE(temporaries().empty());
}

// What a save killed between its temporary file and the rename leaves: the next start removes
// those files and nothing else beside them.
TEST_F(SettingsStore, LoadRemovesTheTemporaryFilesOfKilledSaves) {
  save_settings(default_settings());
  // The two names to remove have exactly twelve lowercase hexadecimal digits between
  // settings.json. and .tmp. The others each break one part of that: no digits, capitals, eleven
  // or thirteen characters, a further suffix, or another file name.
  struct Row {
    const char* name;
    bool removed;
  } rows[] = {
      {"settings.json.0123456789ab.tmp", true},
      {"settings.json.ffffffffffff.tmp", true},
      {"settings.json.tmp", false},
      {"settings.json.0123456789AB.tmp", false},
      {"settings.json.0123456789a.tmp", false},
      {"settings.json.0123456789abc.tmp", false},
      {"settings.json.0123456789ab.tmp.keep", false},
      {"profiles.json.0123456789ab.tmp", false},
      {"notes.tmp", false},
  };
  for (const Row& row : rows) testing::write_text(home_.app_dir() / row.name, "{\"half\": ");
  // The name matches the pattern in full, so only its being a folder can spare it.
  stdfs::create_directory(home_.app_dir() / "settings.json.aaaaaaaaaaaa.tmp");
  EXPECT_EQ(load_settings(), default_settings());
  for (const Row& row : rows) EXPECT_EQ(stdfs::exists(home_.app_dir() / row.name), !row.removed) << row.name;
  EXPECT_TRUE(stdfs::is_directory(home_.app_dir() / "settings.json.aaaaaaaaaaaa.tmp")) << "a folder is left alone";
  EXPECT_EQ(store_lines(Level::Info), std::vector<std::string>{"removed 2 temporary file(s) of interrupted settings saves"});

  // The kept files end in .tmp too, and temporaries() would count them in the last check.
  for (const Row& row : rows) stdfs::remove(home_.app_dir() / row.name);
  stdfs::remove(home_.app_dir() / "settings.json.aaaaaaaaaaaa.tmp");

  // Saves killed at random moments: whatever they left is gone after the next load.
  Settings big = default_settings();
  // Two thousand terms make each save longer, so that a kill is more likely to land in the middle
  // of one.
  for (int i = 0; i < 2000; ++i) big.dictionary.terms.push_back({"term " + std::to_string(i), {}});
  // The delay before the kill grows from 2 ms to 11.5 ms over the rounds, to hit different points
  // of a save.
  for (int kill = 0; kill < 20; ++kill) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) save_settings(big);
    }
    ::usleep(2000 + 500 * kill);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure the child is gone, so nothing can add a temporary file after the load
    // below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  (void)load_settings();
  EXPECT_TRUE(temporaries().empty()) << temporaries().size() << " temporary files are left";
}

// What the file system sees: a load opens settings.json once; a save writes one temporary file
// (settings.json.<random>.tmp) once and renames it over settings.json.
TEST_F(SettingsStore, LoadReadsOnceAndSaveWritesOnceAndRenames) {
  // The folder must exist before it can be watched, and the load needs a file to open.
  save_settings(default_settings());
  // Non-blocking, so that read() fails once the queue is empty and drain() can return; otherwise
  // it would wait for an event that never comes.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, home_.app_dir().c_str(), IN_ALL_EVENTS), 0);
  // Empties the event queue and counts events by file name and kind, so each call covers only what
  // happened since the previous one.
  auto drain = [fd] {
    std::map<std::pair<std::string, std::uint32_t>, int> seen;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len ? e->name : "";
        // The random part differs from save to save, so all such names are counted under one key.
        if (name.starts_with("settings.json.") && name.ends_with(".tmp")) name = "temporary";
        for (std::uint32_t bit : {IN_OPEN, IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE})
          if (e->mask & bit) ++seen[{name, bit}];
        // Records vary in size: the header is followed by len bytes of name, padding included, so
        // len and not the string length leads to the next record.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return seen;
  };
  drain();
  (void)load_settings();
  auto seen = drain();
  // Looking up a key that was not seen inserts a zero, so the checks for 0 need no search first.
  EXPECT_EQ((seen[{"settings.json", IN_OPEN}]), 1);
  EXPECT_EQ((seen[{"settings.json", IN_MODIFY}]), 0);
  EXPECT_EQ((seen[{"temporary", IN_OPEN}]), 0);

  save_settings(default_settings());
  seen = drain();
  EXPECT_EQ((seen[{"temporary", IN_OPEN}]), 1);
  EXPECT_EQ((seen[{"temporary", IN_CLOSE_WRITE}]), 1);
  // A rename inside the watched folder shows as two events, one leaving the temporary name and one
  // arriving at settings.json. With no open of settings.json itself, this shows that the file is
  // replaced and not written in place.
  EXPECT_EQ((seen[{"temporary", IN_MOVED_FROM}]), 1);
  EXPECT_EQ((seen[{"settings.json", IN_MOVED_TO}]), 1);
  EXPECT_EQ((seen[{"settings.json", IN_OPEN}]), 0);
  ::close(fd);
}

}  // namespace
}  // namespace vorbellix::settings::store
