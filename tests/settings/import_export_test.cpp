/*
 * Checks exporting the running settings to a file picked in a dialog and importing them again.
 * Export writes the tree as indented JSON and answers with the path as JSON text. Import reads the
 * file, brings it to the current schema and validates it, and only then replaces the tree,
 * announces it and answers with the new settings. Dialog answers must be queued in dialogs_ before
 * the call, and notices_ shows whether a change was announced. A refused or cancelled import
 * leaves the tree and settings.json as they were.
 */
#include "settings/import_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "fakes/temp_home.hpp"
#include "settings/store.hpp"

namespace vorbellix::settings::import_export {
namespace {

namespace stdfs = std::filesystem;

// A running tree that differs from the factory one in several sections.
Settings customised() {
  Settings s;
  s.hotkeys.primary.combo = "Ctrl+Space";
  s.dictionary.terms = {{"Kubernetes", {"kuber netes"}}};
  s.account.api_base_url = "https://accounts.example.com";
  s.account.email = "ann@example.com";
  // An optional that is absent has to stay absent through export and import, not return as a
  // default.
  s.transforms.auto_apply.reset();
  // An unknown root key is carried along, so settings written with extra sections survive a round
  // trip.
  s.extra.emplace("future_key", Json{{"a", 1}});
  return s;
}

class SettingsImportExport : public ::testing::Test {
 public:
  // The test's own lock: only a test that means to poisons it.
  SettingsImportExport() { (void)tree_.with([](Settings& s) { s = customised(); }); }

  // The settings-change hub as the application wires it: save, then announce.
  RunningSettings running() {
    return RunningSettings{tree_, [this](const Settings& s) {
                             store::save_settings(s);
                             notices_.push_back(s);
                           }};
  }
  file_choice::DialogHost direct() { return {dialogs_, [](std::function<void()> job) { job(); }}; }
  stdfs::path settings_file() const { return home_.app_dir() / "settings.json"; }
  stdfs::path file(const std::string& name, const std::string& text) {
    return testing::write_text(home_.root() / name, text);
  }
  core::Result<std::string> import_file(const stdfs::path& p) {
    // Queued first because direct() opens the dialog inside the import call, on this thread.
    dialogs_.answer_open({p});
    return import_settings(running(), direct());
  }
  // The fixture fills tree_ directly and never through the hub, so settings.json exists only if a
  // change was published. This makes its absence a valid check, but only in tests without an
  // earlier successful import.
  void expect_untouched() {
    EXPECT_EQ(settings_snapshot(tree_), customised());
    EXPECT_TRUE(notices_.empty());
    EXPECT_FALSE(stdfs::exists(settings_file()));
  }

  testing::TempHome home_;
  core::Guarded<Settings> tree_{"settings"};
  platform::headless::ScriptedFileDialogs dialogs_;
  std::vector<Settings> notices_;
  core::log::Capture log_;
};

TEST_F(SettingsImportExport, ExportThenImportIsIdentity) {
  const stdfs::path out = home_.root() / "out" / "Vorbellix settings.json";
  // Export does not create folders, so the parent must exist beforehand. The spaces in the file
  // name must come through unchanged.
  stdfs::create_directories(out.parent_path());
  dialogs_.answer_save(out);
  auto exported = export_settings(running(), direct());
  ASSERT_TRUE(exported) << exported.error().message();
  // The answer is JSON text, so the path arrives quoted and escaped rather than bare.
  EXPECT_EQ(*exported, Json(out.string()).dump());
  const std::string text = testing::read_text(out);
  EXPECT_EQ(text, *serialize_settings_pretty(customised()));
  // Exporting only reads the tree and must not look like a settings change.
  EXPECT_TRUE(notices_.empty());

  ASSERT_EQ(dialogs_.save_requests.size(), 1u);
  const auto& save = dialogs_.save_requests[0];
  EXPECT_EQ(save.default_name, "Vorbellix settings.json");
  EXPECT_TRUE(save.title.empty());
  ASSERT_EQ(save.filters.size(), 1u);
  EXPECT_EQ(save.filters[0].name, "JSON");
  EXPECT_EQ(save.filters[0].extensions, std::vector<std::string>{"json"});

  auto imported = import_file(out);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(*imported, serialize_settings_ipc(customised()));
  EXPECT_EQ(settings_snapshot(tree_), customised());
  ASSERT_EQ(notices_.size(), 1u);
  // The saved settings.json matches the exported file byte for byte, as both use the same indented
  // form.
  EXPECT_EQ(testing::read_text(settings_file()), text);
  EXPECT_TRUE(log_.contains(core::log::Level::Info, "settings imported from " + out.string()));

  ASSERT_EQ(dialogs_.open_requests.size(), 1u);
  const auto& open = dialogs_.open_requests[0];
  EXPECT_FALSE(open.multiple);
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].name, "JSON");
  EXPECT_EQ(open.filters[0].extensions, std::vector<std::string>{"json"});
}

TEST_F(SettingsImportExport, ExportReplacesAnExistingFile) {
  const stdfs::path out = file("old.json", "an older export that is much longer than nothing at all");
  dialogs_.answer_save(out);
  auto exported = export_settings(running(), direct());
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported, Json(out.string()).dump());
  EXPECT_EQ(testing::read_text(out), *serialize_settings_pretty(customised()));
  // No temporary sibling may be left beside the exported file.
  EXPECT_FALSE(stdfs::exists(out.string() + ".tmp"));
}

TEST_F(SettingsImportExport, ImportReplacesEverySection) {
  struct Row {
    const char* name;
    std::function<Json()> file;
    std::function<void(const Settings&)> check;
  };
  // Each file starts from the defaults and is imported over the customised tree, so a value left
  // over from the old tree is noticeable.
  const Row rows[] = {
      {"file without an account section gets the default account",
       [] {
         Json doc = settings_to_json_value(default_settings());
         doc.erase("account");
         return doc;
       },
       [](const Settings& s) {
         // The import replaces and does not merge: the old account address and email are gone, and
         // so is the unknown future_key that only the running tree had.
         EXPECT_EQ(s.account, Account{});
         EXPECT_TRUE(s.extra.empty());
       }},
      {"older schema comes up to 31",
       [] {
         Json doc = settings_to_json_value(default_settings());
         // The old version number makes the migration run on an otherwise current document. On the
         // way from 15 to 31 it turns the 150 ms hold threshold into 120 and switches the dock
         // icon back on.
         doc["schema_version"] = 15;
         doc["hotkeys"]["hold_threshold_ms"] = 150;
         doc["general"]["show_in_dock"] = false;
         return doc;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.schema_version, 31u);
         EXPECT_EQ(s.hotkeys.hold_threshold_ms, 120u);
         EXPECT_TRUE(s.general.show_in_dock);
       }},
      {"loopback account address is kept",
       [] {
         Json doc = settings_to_json_value(default_settings());
         doc["account"]["api_base_url"] = "http://127.0.0.1:8080";
         return doc;
       },
       [](const Settings& s) { EXPECT_EQ(s.account.api_base_url, "http://127.0.0.1:8080"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The test's own lock: only a test that means to poisons it.
    (void)tree_.with([](Settings& s) { s = customised(); });
    notices_.clear();
    auto got = import_file(file("in.json", r.file().dump(2)));
    ASSERT_TRUE(got) << got.error().message();
    const Settings now = settings_snapshot(tree_);
    r.check(now);
    EXPECT_EQ(*got, serialize_settings_ipc(now));
    EXPECT_EQ(notices_.size(), 1u);
    auto saved = core::json::parse(testing::read_text(settings_file()));
    ASSERT_TRUE(saved);
    // Read from the raw document: going through the loader could migrate the file and hide an old
    // number on disk.
    EXPECT_EQ((*saved)["schema_version"], 31);
    EXPECT_EQ(testing::read_text(settings_file()), *serialize_settings_pretty(now));
  }
}

TEST_F(SettingsImportExport, ImportRefusals) {
  struct Row {
    const char* name;
    std::function<stdfs::path(SettingsImportExport&)> make;
    std::string error;
  };
  // The rows capture this helper by reference, so it must stay declared before them and live as
  // long as they do.
  auto doc_with = [](std::function<void(Json&)> edit) {
    Json doc = settings_to_json_value(default_settings());
    edit(doc);
    return doc.dump(2);
  };
  // The columns can be checked by hand. {"general": tru has 15 characters, so the error at column
  // 16 is just past the end; in the 1e400 row the number starts at column 13. In the nested row
  // the brackets also start at column 13, so column 140 is the 128th bracket, which with the outer
  // object is level 129: 128 levels are allowed.
  const Row rows[] = {
      {"not JSON", [](SettingsImportExport& t) { return t.file("a.json", "{\"general\": tru"); },
       "that is not a settings file: expected value at line 1 column 16"},
      {"a JSON array", [](SettingsImportExport& t) { return t.file("a.json", "[1, 2]"); },
       "settings root must be a JSON object, found root"},
      {"newer schema",
       [&](SettingsImportExport& t) { return t.file("a.json", doc_with([](Json& d) { d["schema_version"] = 32; })); },
       "settings are from schema version 32, newer than this build understands (31)"},
      {"current schema without snippets",
       [&](SettingsImportExport& t) { return t.file("a.json", doc_with([](Json& d) { d.erase("snippets"); })); },
       "that settings file cannot be read: missing field `snippets`"},
      {"a bad value",
       [&](SettingsImportExport& t) {
         // A wrongly typed value is refused, not replaced by the default; one bad field rejects
         // the whole file.
         return t.file("a.json", doc_with([](Json& d) { d["dictionary"]["enabled"] = "yes"; }));
       },
       "that settings file cannot be read: invalid type: string \"yes\", expected a boolean"},
      {"missing file", [](SettingsImportExport& t) { return t.home_.root() / "gone.json"; },
       "No such file or directory"},
      {"not UTF-8", [](SettingsImportExport& t) { return t.file("a.json", "{\"x\": \"caf\xE9\"}"); },
       "stream did not contain valid UTF-8"},
      {"account address that is not https",
       [&](SettingsImportExport& t) {
         // The address rule applies to imported files too, so a file cannot bring in a plain http
         // service. Only loopback may use http, as the accepted row in the test above shows.
         return t.file("a.json", doc_with([](Json& d) { d["account"]["api_base_url"] = "http://accounts.example.net"; }));
       },
       "the account service address must be an https address: http://accounts.example.net"},
      {"a number beyond a double", [](SettingsImportExport& t) { return t.file("a.json", "{\"general\": 1e400}"); },
       "that is not a settings file: number out of range at line 1 column 13"},
      {"nested past the limit",
       [](SettingsImportExport& t) { return t.file("a.json", "{\"general\": " + std::string(200, '[')); },
       "that is not a settings file: recursion limit exceeded at line 1 column 140"},
      {"a FIFO", [](SettingsImportExport& t) {
         // Opening a FIFO for reading normally blocks until a writer appears, and there is none
         // here. The file type has to be checked without such a wait, or the import would hang.
         const auto p = t.home_.root() / "fifo.json";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       "not a regular file"},
      {"too large once written with indents",
       [](SettingsImportExport& t) {
         // An unknown root key is kept as read, and each level of nesting costs its indent once
         // more when written out: 570 KB of file become 67 MB.
         Json deep = 0;
         // 120 arrays, the list around them and the root object make 122 levels, which stays under
         // the nesting limit so that the size check is the one reached. With two-space indents
         // each copy takes about 30 KB, and 2300 of them come to roughly 66.3 MB, reported rounded
         // up.
         for (int i = 0; i < 120; ++i) deep = Json::array({deep});
         Json doc = settings_to_json_value(default_settings());
         doc["x"] = Json(std::vector<Json>(2300, deep));
         return t.file("a.json", doc.dump());
       },
       "that settings file cannot be imported: the settings would take 67 MB written out, more than the 64 MB a "
       "settings file may hold"},
      {"a web address instead of a file",
       [](SettingsImportExport&) { return stdfs::path("https://example.com/settings.json"); },
       "URL is not a valid path"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = import_file(r.make(*this));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
    // Checked after every row: as no row may succeed, the tree still equals the customised one
    // when the next row starts.
    expect_untouched();
  }
}

TEST_F(SettingsImportExport, ImportWithPoisonedLock) {
  const stdfs::path in = file("in.json", *serialize_settings_pretty(default_settings()));
  // Throwing while the guard is held poisons the lock during unwinding, and the catch lets the
  // test continue.
  try {
    auto guard = tree_.lock();
    throw std::runtime_error("fault while holding the settings");
  } catch (const std::runtime_error&) {
  }
  auto got = import_file(in);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "settings lock poisoned");
  // expect_untouched would read the poisoned tree, so only the notices and the file are checked.
  EXPECT_TRUE(notices_.empty());
  EXPECT_FALSE(stdfs::exists(settings_file()));
}

TEST_F(SettingsImportExport, CancelledDialogsChangeNothing) {
  // No answer is queued, which the scripted dialog treats as a cancel. That is a success with the
  // JSON text null, not an error.
  auto imported = import_settings(running(), direct());
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, "null");
  auto exported = export_settings(running(), direct());
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported, "null");
  expect_untouched();
  EXPECT_EQ(dialogs_.open_requests.size(), 1u);
  EXPECT_EQ(dialogs_.save_requests.size(), 1u);
  EXPECT_TRUE(log_.of(kCommandsLogTarget).empty());
}

TEST_F(SettingsImportExport, DialogsThatGoAway) {
  const file_choice::DialogHost dropping{dialogs_, [](std::function<void()>) {}};
  // Both answers are queued so that the failure can only come from the dropped job and not from a
  // cancelled dialog.
  dialogs_.answer_open({file("in.json", "{}")});
  dialogs_.answer_save(home_.root() / "out.json");
  auto imported = import_settings(running(), dropping);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "the file dialog went away");
  auto exported = export_settings(running(), dropping);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "the save dialog went away");
  expect_untouched();
  EXPECT_FALSE(stdfs::exists(home_.root() / "out.json"));
  // The job never ran, so no dialog was opened and the queued answer was never asked for.
  EXPECT_TRUE(dialogs_.open_requests.empty());
}

TEST_F(SettingsImportExport, ExportWriteFailureGivesTheSystemText) {
  // Neither parent folder exists and export creates none. The system's text is passed on without a
  // prefix.
  dialogs_.answer_save(home_.root() / "no" / "such" / "folder.json");
  auto got = export_settings(running(), direct());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "No such file or directory");
}

TEST_F(SettingsImportExport, ExportAnswersAPathWithBrokenBytesAsReplacementCharacters) {
  // A lone E9 byte is legal in a Linux file name but is not valid UTF-8, so it cannot stand in
  // JSON. The answer shows U+FFFD (EF BF BD) in its place, while the file itself is created under
  // the original bytes; the answered path therefore does not lead back to it.
  const stdfs::path out = home_.root() / "caf\xE9.json";
  dialogs_.answer_save(out);
  auto got = export_settings(running(), direct());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json((home_.root() / "caf\xEF\xBF\xBD.json").string()).dump());
  EXPECT_TRUE(stdfs::exists(out));
}

TEST_F(SettingsImportExport, FileUrlAnswerIsAccepted) {
  const stdfs::path out = home_.root() / "my settings.json";
  // Percent escapes in a file URL are decoded: my%20settings.json becomes a name with a space, in
  // the answer as well as on disk.
  dialogs_.answer_save(stdfs::path("file://" + (home_.root() / "my%20settings.json").string()));
  auto got = export_settings(running(), direct());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Json(out.string()).dump());
  EXPECT_TRUE(stdfs::exists(out));
}

// The application's own hop: on the main thread the dialog runs at once.
TEST_F(SettingsImportExport, MainThreadHop) {
  core::MainLoop::init();
  // No job runner is passed, so the host uses its default hop. init and the export run on the same
  // thread; from a different one the dialog would have to wait for the main loop, which this test
  // never runs.
  const file_choice::DialogHost host{dialogs_};
  dialogs_.answer_save(home_.root() / "main.json");
  auto got = export_settings(running(), host);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(stdfs::exists(home_.root() / "main.json"));
}

}  // namespace
}  // namespace vorbellix::settings::import_export
