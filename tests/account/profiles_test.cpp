/*
 * Checks how the profile index in profiles.json is read, chosen from, rewritten and converted,
 * using real files under a temporary home. A typical test writes raw JSON, calls one function,
 * then compares the returned value and the bytes or folders left on disk. Reading is strict about
 * the file as a whole, and writing goes through a temporary file and a rename, so many checks look
 * for what a failure must leave untouched. The conversion tests run the step that comes before a
 * launch and read the index back from disk rather than trusting the returned counts alone.
 */
#include "account/profiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "account/runtime.hpp"
#include "core/clock.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::account::profiles {
namespace {

// Temporary files left in a folder by a write through a rename.
int temporaries(const fs::path& folder) {
  // The comparison adds 0 or 1 for an entry directly in the folder; subfolders are not searched.
  // The folder must exist, since this form of directory_iterator throws when it cannot open it.
  int n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".tmp";
  return n;
}

// GoogleTest builds a new fixture object for every test, so files written by one test are not seen
// by the next. The runtime stays null until launch() is called.
class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<core::ManualClock>();
    clock->set_ms(1'772'357'400'000);  // 2026-03-01T09:30:00Z
  }
  // Runs as the profile the files name now, as a launch would.
  void launch() {
    // The profile is resolved at this moment, so a test has to write its index before it calls
    // launch().
    rt = std::make_shared<Runtime>(resolve_running_profile(), std::make_shared<secrets::SecretServiceStore>(), clock);
  }
  fs::path root() { return home.app_dir(); }
  // Writes the text as given, without passing through write_index, so that malformed and outdated
  // files can be put in place.
  void write_index_text(const std::string& t) { testing::write_text(root() / "profiles.json", t); }
  // Builds one signed-out entry. The extra text goes in just before the closing brace and so must
  // begin with its own comma, as in ,"removing":true.
  static std::string entry(const std::string& id, const std::string& more = "") {
    return R"({"id":")" + id + R"(","state":"signedOut","addedAt":"2026-01-01T00:00:00Z")" + more + "}";
  }
  // Declared first and therefore destroyed last, after the runtime and the clock that tests use on
  // top of it.
  testing::TempHome home;
  std::shared_ptr<core::ManualClock> clock;
  std::shared_ptr<Runtime> rt;
  // The lock a running account would hand to the index's writers.
  std::mutex index_lock;
};

// The order of choice is a usable entry of profiles.json, then the active value of profile.json,
// then "local". A fault in one file moves the choice on to the next source instead of failing the
// launch.
TEST_F(Profiles, RunningProfileResolution) {
  struct Row {
    const char* name;
    std::string index;    // empty: no profiles.json
    std::string profile;  // empty: no profile.json
    std::string id;       // expected id ("*" = the entry's)
    // True in the rows where the id came out of profiles.json. The other rows use the older
    // layout, with the folder accounts/<id>.
    bool scoped;
  };
  // With "a" active but being removed, the choice passes to the next entry, "b"; with no other
  // entry left it falls to "local". The row with 1e400 ends at "local" and not "w" because
  // profile.json carries such a number too, so both files are refused. An active value of 65
  // characters, one with a leading dot and one that is a number are refused as well.
  const Row rows[] = {
      {"nothing", "", "", "local", false},
      {"version 2", R"({"version":2,"active":"a","profiles":[)" + entry("a") + "]}", R"({"active":"w"})", "w", false},
      {"syntax error", "{", R"({"active":"w"})", "w", false},
      {"active removing", R"({"version":1,"active":"a","profiles":[)" + entry("a", R"(,"removing":true)") + "," +
                              entry("b") + "]}",
       "", "b", true},
      {"all removing", R"({"version":1,"active":"a","profiles":[)" + entry("a", R"(,"removing":true)") + "]}", "",
       "local", false},
      {"removing false", R"({"version":1,"active":"a","profiles":[)" + entry("a", R"(,"removing":false)") + "]}", "",
       "a", true},
      {"dotted active", "", R"({"active":".x"})", "local", false},
      {"numeric active", "", R"({"active":5})", "local", false},
      {"long active", "", R"({"active":")" + std::string(65, 'a') + R"("})", "local", false},
      {"duplicate key", R"({"version":1,"version":1,"active":"a","profiles":[]})", "", "local", false},
      {"duplicate key inside an entry",
       R"({"version":1,"active":"a","profiles":[{"id":"a","id":"b","state":"signedOut","addedAt":"t"}]})", "",
       "local", false},
      {"a number beyond a double", R"({"version":1,"active":"a","profiles":[)" + entry("a", R"(,"n":1e400)") + "]}",
       R"({"active":"w","n":-1e400})", "local", false},
      {"nested past the limit", R"({"version":1,"active":"a","x":)" + std::string(100000, '['),
       R"({"active":"w"})", "w", false},
  };
  for (const auto& r : rows) {
    // Rows that leave a file out depend on it being absent, so the files of the previous row have
    // to go first.
    fs::remove_all(root());
    if (!r.index.empty()) write_index_text(r.index);
    if (!r.profile.empty()) testing::write_text(root() / "profile.json", r.profile);
    auto p = resolve_running_profile();
    EXPECT_EQ(p.id, r.id) << r.name;
    EXPECT_EQ(p.scoped, r.scoped) << r.name;
    if (!r.scoped) {
      EXPECT_EQ(p.dir, root() / "accounts" / r.id) << r.name;
    }
  }
  // FIFOs that no one writes in place of both files: read as absent, without stalling.
  fs::remove_all(root());
  // The line above removed the root itself, and mkfifo does not create parent folders.
  fs::create_directories(root());
  // An ordinary blocking open of a FIFO for reading waits until a writer opens it, so a reader
  // that does not guard against this would hang here rather than fail an expectation.
  ASSERT_EQ(::mkfifo((root() / "profiles.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root() / "profile.json").c_str(), 0600), 0);
  EXPECT_EQ(resolve_running_profile().id, "local");
}

// The legacyDir key counts just while accounts/<legacyDir> is a folder. Before it exists, and
// again after it is gone, the answer is profiles/<id>.
TEST_F(Profiles, ProfileFolderRules) {
  Profile p;
  p.id = "p1";
  p.extra = core::json::Json{{"legacyDir", "Work"}};
  EXPECT_EQ(profile_dir(root(), p), root() / "profiles/p1");
  fs::create_directories(root() / "accounts/Work");
  EXPECT_EQ(profile_dir(root(), p), root() / "accounts/Work");
  fs::remove_all(root() / "accounts/Work");
  // A plain file of the right name is not enough: the path falls back to profiles/p1.
  testing::write_text(root() / "accounts/Work", "file");
  EXPECT_EQ(profile_dir(root(), p), root() / "profiles/p1");
  // No entry has the id "q", so the existing accounts/q is not picked up; the old location needs
  // an entry that names it.
  fs::create_directories(root() / "accounts/q");
  EXPECT_EQ(profile_dir_by_id(root(), {p}, "q"), root() / "profiles/q");
}

// Pins the exact bytes of a rewritten index. Known keys come first in a fixed order, with null for
// the ones without a value, and unknown keys follow in alphabetical order, so "alpha" lands before
// "zeta" although the input had them the other way round.
TEST_F(Profiles, IndexRoundTripKeepsUnknownKeys) {
  // The second entry's id would lead out of the profiles folder. It is dropped alone, while the
  // entry beside it is kept.
  write_index_text(R"({"zeta":[1,2.5,-3],"version":1,"active":"a","alpha":{"k":true},"profiles":[)" +
                   entry("a", R"(,"userId":null,"zz":1,"legacyDir":"a","email":"e@x")") + "," + entry("../x") + "]}");
  auto index = parse_index_file(root());
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->profiles.size(), 1u) << "an id that breaks the folder rule is dropped";
  EXPECT_FALSE(index->profiles[0].user_id.has_value());
  ASSERT_TRUE(write_index(root(), *index).has_value());
  const std::string text = testing::read_text(root() / "profiles.json");
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"active\": \"a\",\n  \"profiles\": [\n    {\n      \"id\": \"a\",\n"
            "      \"userId\": null,\n      \"email\": \"e@x\",\n      \"name\": null,\n      \"avatarUrl\": null,\n"
            "      \"state\": \"signedOut\",\n      \"addedAt\": \"2026-01-01T00:00:00Z\",\n      \"legacyDir\": \"a\",\n"
            "      \"zz\": 1\n    }\n  ],\n  \"alpha\": {\n    \"k\": true\n  },\n  \"zeta\": [\n    1,\n    2.5,\n"
            "    -3\n  ]\n}");
  // Reading the written text again must give an equal index, so nothing is lost or altered by the
  // trip through the file.
  EXPECT_EQ(*parse_index_file(root()), *index);
  // An active id that matches no entry is accepted by both the writer and the parser; it does not
  // make the file unreadable.
  ProfilesIndex empty;
  empty.active = "x";
  ASSERT_TRUE(write_index(root(), empty).has_value());
  EXPECT_EQ(parse_index_file(root())->profiles.size(), 0u);
  EXPECT_EQ(temporaries(root()), 0);
}

// The state may be a string or an object whose key is the state, here with a null value. An
// unknown state or a missing addedAt makes the whole file unreadable, unlike a bad id, which costs
// just its own entry. The text of addedAt is not checked as a time: "t" passes.
TEST_F(Profiles, StateObjectFormAndBadStates) {
  write_index_text(R"({"version":1,"active":"a","profiles":[{"id":"a","state":{"signedIn":null},"addedAt":"t"}]})");
  EXPECT_EQ(parse_index_file(root())->profiles[0].state, ProfileState::SignedIn);
  write_index_text(R"({"version":1,"active":"a","profiles":[{"id":"a","state":"gone","addedAt":"t"}]})");
  EXPECT_FALSE(parse_index_file(root()).has_value());
  write_index_text(R"({"version":1,"active":"a","profiles":[{"id":"a","state":"signedIn"}]})");
  EXPECT_FALSE(parse_index_file(root()).has_value());
}

TEST_F(Profiles, FailedRenameKeepsTheOldFile) {
  write_index_text(R"({"version":1,"active":"a","profiles":[]})");
  const std::string before = testing::read_text(root() / "profiles.json");
  // A folder in the place of profiles.json makes the rename fail.
  fs::remove(root() / "profiles.json");
  // The child keeps the folder from being empty, and renaming a plain file onto a folder fails in
  // any case.
  fs::create_directories(root() / "profiles.json" / "x");
  ProfilesIndex idx;
  auto r = write_index(root(), idx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ProfileError::Code::Io);
  // Only the fixed start of the message is compared, because what follows describes the failure
  // itself.
  EXPECT_EQ(r.error().message().rfind("the profiles index could not be written: ", 0), 0u);
  // A write that fails at its last step has to clean up after itself, or repeated failures would
  // fill the folder with .tmp files.
  EXPECT_EQ(temporaries(root()), 0);
  EXPECT_TRUE(fs::is_directory(root() / "profiles.json"));
}

TEST_F(Profiles, AnIndexTooLargeOnceWrittenKeepsTheOldFile) {
  // 10 KB of nested arrays under an unknown key come out as 1.2 MB with indents.
  std::string deep = "0";
  // Indentation grows with the depth, which is what swells the text. One copy takes 120 opening
  // lines, the 0 and 120 closing lines, 30,247 bytes with its comma. Forty copies less the last
  // comma make 1,209,879, and the other 254 bytes of the file bring it to the 1,210,133 in the
  // message.
  for (int i = 0; i < 120; ++i) deep = "[" + deep + "]";
  std::string many = deep;
  // Starts at 1 because the first copy is already in the text.
  for (int i = 1; i < 40; ++i) many += "," + deep;
  write_index_text(R"({"version":1,"active":"a","x":[)" + many + R"(],"profiles":[)" + entry("a") + "]}");
  const std::string before = testing::read_text(root() / "profiles.json");
  auto index = parse_index_file(root());
  ASSERT_TRUE(index.has_value());
  // Changes a value so that a write which went through would differ from the old bytes compared
  // below.
  index->profiles[0].state = ProfileState::SignedIn;
  auto r = write_index(root(), *index);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "the profiles index could not be written: profiles.json would take 1210133 bytes written out, more than the "
            "1048576 a launch reads: remove the keys this version does not know");
  EXPECT_EQ(testing::read_text(root() / "profiles.json"), before);
  // The compact form stays below the limit, so the profile can still be launched after the refused
  // write.
  EXPECT_TRUE(parse_index_file(root()).has_value());
}

// Without an index there is nothing to update: the call fails and must not create the file. An
// entry being removed is treated as if it were not there.
TEST_F(Profiles, MarkSignedOut) {
  auto none = mark_profile_signed_out(index_lock, "a");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "the profiles index could not be written: no readable " + (root() / "profiles.json").string());
  EXPECT_FALSE(fs::exists(root() / "profiles.json"));
  write_index_text(R"({"version":1,"active":"a","profiles":[{"id":"a","state":"signedIn","addedAt":"t"},)" +
                   entry("r", R"(,"removing":true)") + "]}");
  EXPECT_EQ(mark_profile_signed_out(index_lock, "r").error().message(), "no profile r on this computer");
  // The call returns the entry as updated, and the same change has to be on disk when it returns.
  auto ok = mark_profile_signed_out(index_lock, "a");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->state, ProfileState::SignedOut);
  EXPECT_EQ(parse_index_file(root())->profiles[0].state, ProfileState::SignedOut);
}

// Fixes the text of the profiles view, including its key order and the active flag it adds to an
// entry, which the index file does not hold.
TEST_F(Profiles, ViewsErrorsAndUsers) {
  write_index_text(R"({"version":1,"active":"a","profiles":[)" + entry("a") + "," + entry("b") + "]}");
  launch();
  EXPECT_EQ(write_profiles_view(list_profiles(*rt)),
            R"({"active":"a","profiles":[{"id":"a","userId":null,"email":null,"name":null,"avatarUrl":null,)"
            R"("state":"signedOut","addedAt":"2026-01-01T00:00:00Z","active":true},{"id":"b","userId":null,)"
            R"("email":null,"name":null,"avatarUrl":null,"state":"signedOut","addedAt":"2026-01-01T00:00:00Z",)"
            R"("active":false}],"max":5})");
  EXPECT_EQ(take_running_profile(*rt), std::optional<std::string>("a"));
  // The 5 in this text has to agree with the "max" of the view above.
  EXPECT_EQ(core::json::compact(commands::profile_error_json({ProfileError::Code::Limit, ""})),
            R"({"code":"limit","message":"this computer already has 5 accounts"})");
  Profile p;
  p.name = "Old";
  // No name is given for this user, so the stored "Old" stays. Applying a user also turns the
  // profile's state to signed in.
  apply_user(p, ApiUser{.id = "u1", .email = "u@x", .avatar_url = "https://a/p.png"});
  EXPECT_EQ(p.name, std::optional<std::string>("Old"));
  EXPECT_EQ(p.state, ProfileState::SignedIn);
  EXPECT_EQ(now_rfc3339(*clock), "2026-03-01T09:30:00Z");
}

// The first write has to create the folder. The second starts from a file with other keys and must
// change the account's user without losing them.
TEST_F(Profiles, AccountSettingsAreWrittenWhole) {
  const fs::path folder = root() / "profiles/p9";
  ASSERT_TRUE(write_account_settings(folder, "u1", "u@x").has_value());
  EXPECT_EQ(testing::read_text(folder / "settings.json"),
            "{\n  \"account\": {\n    \"email\": \"u@x\",\n    \"user_id\": \"u1\"\n  }\n}");
  testing::write_text(folder / "settings.json", R"({"schema_version":31,"account":{"enabled":true}})");
  struct stat before {};
  ::stat((folder / "settings.json").c_str(), &before);
  ASSERT_TRUE(write_account_settings(folder, "u2", "v@x").has_value());
  struct stat after {};
  ::stat((folder / "settings.json").c_str(), &after);
  // The old file still holds its inode while the temporary one is written, so a rename must bring
  // a different number; writing in place would keep the same one.
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, not rewritten in place";
  auto doc = core::json::Json::parse(testing::read_text(folder / "settings.json"));
  EXPECT_EQ(doc["schema_version"], 31);
  EXPECT_EQ(doc["account"]["enabled"], true);
  EXPECT_EQ(doc["account"]["user_id"], "u2");
  EXPECT_EQ(temporaries(folder), 0);
}

// A first run with no files creates one profile, makes it active and creates its folder. The first
// field of the result says that a conversion took place, and the counts stay 0 because no old
// folder was there to move.
TEST_F(Profiles, ConversionFromNothing) {
  auto m = migrate_before_launch(root(), *clock);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Migration{true, 0, 0, 0}));
  auto index = parse_index_file(root());
  ASSERT_EQ(index->profiles.size(), 1u);
  EXPECT_EQ(index->active, index->profiles[0].id);
  // The length of a UUID in text: 32 digits and 4 hyphens.
  EXPECT_EQ(index->profiles[0].id.size(), 36u);
  EXPECT_TRUE(fs::is_directory(root() / "profiles" / index->profiles[0].id));
  const std::string text = testing::read_text(root() / "profiles.json");
  // With a readable index in place and no removal pending, the result equals a default Migration.
  EXPECT_EQ(*migrate_before_launch(root(), *clock), Migration{});
  EXPECT_EQ(testing::read_text(root() / "profiles.json"), text) << "a second run writes nothing";
}

// Three old folders give a count of 3. The profile that profile.json calls active comes first and
// is signed in; "u1" has a user id in its settings too but is entered as signed out.
TEST_F(Profiles, ConversionOfOldAccountFolders) {
  testing::write_text(root() / "profile.json", R"({"active":"u2"})");
  testing::write_text(root() / "accounts/u1/settings.json", R"({"account":{"user_id":"u1"}})");
  testing::write_text(root() / "accounts/u2/settings.json", R"({"account":{"user_id":"u2","email":"b@x"}})");
  testing::write_text(root() / "accounts/local/history.sqlite", "x");
  auto m = migrate_before_launch(root(), *clock);
  EXPECT_EQ(*m, (Migration{true, 3, 0, 0}));
  auto index = parse_index_file(root());
  ASSERT_EQ(index->profiles.size(), 3u);
  EXPECT_EQ(index->profiles[0].user_id, std::optional<std::string>("u2"));
  EXPECT_EQ(index->profiles[0].state, ProfileState::SignedIn);
  EXPECT_EQ(index->profiles[0].email, std::optional<std::string>("b@x"));
  EXPECT_EQ(index->profiles[1].user_id, std::nullopt) << "local has no user id";
  EXPECT_EQ(index->profiles[2].state, ProfileState::SignedOut);
  EXPECT_EQ(index->active, index->profiles[0].id);
  // The folders now lie under their new ids, so no entry needs legacyDir to point back at the old
  // place.
  for (const auto& p : index->profiles) {
    EXPECT_FALSE(p.extra.contains("legacyDir"));
    EXPECT_TRUE(fs::is_directory(root() / "profiles" / p.id));
  }
  EXPECT_FALSE(fs::exists(root() / "accounts"));
}

// Only the boolean true marks a removal. Entry "t" holds the string "true" and is kept, which
// leaves two of three entries and one removed folder in the last count.
TEST_F(Profiles, ConversionFinishesRemovalsAndLeavesBadFilesAlone) {
  write_index_text(R"({"version":1,"active":"a","profiles":[)" + entry("a") + "," + entry("r", R"(,"removing":true)") +
                   "," + entry("t", R"(,"removing":"true")") + "]}");
  testing::write_text(root() / "profiles/r/settings.json", "{}");
  auto m = migrate_before_launch(root(), *clock);
  EXPECT_EQ(*m, (Migration{false, 0, 0, 1}));
  EXPECT_FALSE(fs::exists(root() / "profiles/r"));
  EXPECT_EQ(parse_index_file(root())->profiles.size(), 2u);

  write_index_text(R"({"version":2,"active":"a","profiles":[]})");
  ::testing::internal::CaptureStderr();
  // A file of another version is not an error for the launch: the result is a default Migration,
  // one line goes to stderr, and the file keeps its bytes, so its profiles are not lost.
  EXPECT_EQ(*migrate_before_launch(root(), *clock), Migration{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "profiles: profiles.json is not readable; left as it is\n");
  EXPECT_EQ(testing::read_text(root() / "profiles.json"), R"({"version":2,"active":"a","profiles":[]})");
}

// A removal may stop after any step. As long as the entry is still marked, the next run must
// finish the work, whatever it finds at profiles/r, and then drop the entry.
TEST_F(Profiles, AnInterruptedRemovalIsFinishedWhateverIsLeftOfItsFolder) {
  struct Row {
    const char* name;
    std::function<void()> leave;  // what the cut-short removal left under profiles/r
  };
  // The rows share one home. A row can create profiles/r because the run before it removed what
  // was there.
  const Row rows[] = {
      {"the whole folder", [&] { testing::write_text(root() / "profiles/r/settings.json", "{}"); }},
      {"nothing: the folder was already gone", [] {}},
      {"a link to a folder elsewhere",
       [&] {
         testing::write_text(root() / "elsewhere/keep.txt", "kept");
         fs::create_directories(root() / "profiles");
         fs::create_directory_symlink(root() / "elsewhere", root() / "profiles/r");
       }},
      {"a dangling link", [&] {
         fs::create_directories(root() / "profiles");
         fs::create_directory_symlink(root() / "gone", root() / "profiles/r");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_index_text(R"({"version":1,"active":"a","profiles":[)" + entry("a") + "," + entry("r", R"(,"removing":true)") +
                     "]}");
    r.leave();
    ::testing::internal::CaptureStderr();
    auto m = migrate_before_launch(root(), *clock);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(m);
    // Counts the removal that was finished, so it is 1 even in the row where the folder had
    // already gone.
    EXPECT_EQ(m->removed_dirs, 1u);
    // symlink_status looks at the link itself. A plain exists() follows it and would report a
    // dangling link as absent, hiding one left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "profiles/r")));
    const auto index = parse_index_file(root());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->profiles.size(), 1u);
    EXPECT_EQ(index->profiles[0].id, "a");
  }
  // The link has to be deleted without following it; a removal that went through it would have
  // emptied the folder it points to.
  EXPECT_EQ(testing::read_text(root() / "elsewhere/keep.txt"), "kept");
}

// Once "a" is dropped, an active value that still named it would point at nothing, so the run
// writes "b" to the file.
TEST_F(Profiles, ConversionRepairsActive) {
  write_index_text(R"({"version":1,"active":"a","profiles":[)" + entry("a", R"(,"removing":true)") + "," + entry("b") +
                   "]}");
  migrate_before_launch(root(), *clock);
  EXPECT_EQ(parse_index_file(root())->active, "b");
}

}  // namespace
}  // namespace vorbellix::account::profiles
