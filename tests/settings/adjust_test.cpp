// The load-time adjustments as a load runs them: migration, the refresh of shipped transform
// copies and the shortcut repair, then one write-back.
#include "settings/internal/adjust.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "settings/internal/shortcut_repair.hpp"
#include "settings/internal/transform_refresh.hpp"
#include "settings/shipped_transforms.hpp"
#include "settings/store.hpp"

namespace vorbellix::settings {
namespace {

namespace stdfs = std::filesystem;
using core::log::Level;

constexpr std::string_view kUpToDate = "shipped transform prompts or clashing shortcuts brought up to date";
constexpr std::string_view kMigrated = "settings migrated forward to schema v31";

// The factory file as an early release wrote it: none of the keys and sections that later
// schema versions added, the Parakeet engine, and a notetaker key that was dropped since.
Json version_zero_file() {
  // Starting from today's defaults means that what is erased or altered below is exactly what the
  // migration has to supply or convert. A section that becomes required later is present here
  // unless it is erased too.
  Json doc = settings_to_json_value(default_settings());
  doc["schema_version"] = 0;
  doc["general"].erase("backtrack");
  doc["general"].erase("onboarding_completed");
  doc["general"]["show_in_dock"] = false;
  for (const char* key : {"scratchpad", "paste_last", "undo_edit", "command_mode", "hold_threshold_ms", "double_tap_lock",
                          "notetaker", "assistant", "mark", "translate", "translate_selection", "translate_to"})
    doc["hotkeys"].erase(key);
  doc["audio"].erase("prefer_built_in_mic");
  doc["stt"]["active_provider"] = "local.parakeet";
  doc["stt"]["active_model"] = "parakeet-tdt-0.6b-v3";
  doc["stt"].erase("translate_to_english");
  doc["polish"].erase("rules_first");
  doc["polish"].erase("vorbellix_offered");
  doc["injection"].erase("spoken_send");
  doc["dictionary"].erase("learn_from_edits");
  doc["history"]["store_audio"] = false;
  // The list is rebuilt without the "code" mode, so its place at the front after loading can only
  // come from the migration.
  Json modes = Json::array();
  for (const auto& m : doc["modes"])
    if (m["id"] != "code") modes.push_back(m);
  doc["modes"] = modes;
  doc["notetaker"]["gmail_account"] = "me@example.com";
  for (const char* key : {"privacy", "transforms", "snippets", "scratchpad", "sync"}) doc.erase(key);
  return doc;
}

class LoadAdjust : public ::testing::Test {
 public:
  stdfs::path path() const { return home_.app_dir() / "settings.json"; }
  void write_doc(const Json& doc) { testing::write_text(path(), doc.dump(2)); }
  static Json factory_doc() { return settings_to_json_value(default_settings()); }
  // Sets both file times to second 1,000,000. A rewrite then shows as a different mtime even when
  // it happens within the same clock second as the write before it.
  void age_file() const {
    ::utimbuf t{1'000'000, 1'000'000};
    ASSERT_EQ(::utime(path().c_str(), &t), 0);
  }
  // A failed stat gives -1, which also differs from the aged value, so a vanished file is not
  // mistaken for an untouched one.
  std::int64_t mtime() const {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  std::vector<std::string> lines(std::string_view target, Level level) const {
    std::vector<std::string> out;
    for (const auto& r : log_.of(target))
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  // How often settings.json was replaced while `fn` ran.
  template <class F>
  int replacements_during(F&& fn) {
    // The watch counts renames into the folder, so a new file moved over settings.json counts once
    // and a write in place does not count. It has to be set up before fn runs, because inotify
    // reports only what happens after the watch exists. The queue is read afterwards, on this same
    // thread.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, home_.app_dir().c_str(), IN_MOVED_TO), 0);
    fn();
    int count = 0;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      // The descriptor is non-blocking: once the queue is drained, read returns -1 and the loop
      // ends instead of waiting for further events.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && std::string(e->name) == "settings.json") ++count;
        // Records vary in length: a fixed header is followed by len bytes of padded name. Leaving
        // out either part would put p in the middle of a record.
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(fd);
    return count;
  }

  testing::TempHome home_;
  core::log::Capture log_;
};

TEST_F(LoadAdjust, VersionZeroFileIsMigratedRepairedAndWrittenBackOnce) {
  write_doc(version_zero_file());
  Settings s;
  // One replacement is expected although migration, transform refresh and shortcut repair all
  // change this file; they share a single write at the end.
  EXPECT_EQ(replacements_during([&] { s = store::load_settings(); }), 1);

  EXPECT_EQ(s.schema_version, 31u);
  // The file named local.parakeet with a fixed model. The migration turns that into automatic
  // choice and raises the routing offer.
  EXPECT_EQ(s.stt.active_provider, "local.auto");
  EXPECT_TRUE(s.stt.routing_offer);
  EXPECT_TRUE(s.general.show_in_dock);
  EXPECT_TRUE(s.history.store_audio);
  EXPECT_EQ(s.transforms.items, builtin_transforms());
  EXPECT_EQ(s.modes.front().id, "code");
  EXPECT_EQ(s.hotkeys.hold_threshold_ms, 120u);
  // Step 8 gave command mode the hands-free combination; the repair moves it away.
  EXPECT_EQ(s.hotkeys.command_mode, "Opt+Shift+E");
  EXPECT_EQ(s.hotkeys.translate_selection, "Opt+Shift+L");
  EXPECT_EQ(lines(shortcut_repair::kLogTarget, Level::Warn),
            std::vector<std::string>{"shortcut Opt+Shift+Space was used twice; moved to Opt+Shift+E"});
  // The order matters: the migration is reported first, then the refresh and repair together in
  // one line.
  EXPECT_EQ(lines(store::kLogTarget, Level::Info), (std::vector<std::string>{std::string(kMigrated), std::string(kUpToDate)}));
  // What load returns and what it wrote must be the same tree, or the next start would see
  // different settings.
  EXPECT_EQ(testing::read_text(path()), *serialize_settings_pretty(s));

  log_.clear();
  // Ageing the file between the loads exposes a second write. The adjusted file must need no
  // further change, so this load leaves the mtime alone and logs nothing.
  age_file();
  EXPECT_EQ(store::load_settings(), s);
  EXPECT_EQ(mtime(), 1'000'000);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(LoadAdjust, EmptyObjectDoesNotRead) {
  // The migration fills only the sections it creates; the rest stays required.
  testing::write_text(path(), "{}");
  EXPECT_EQ(store::load_settings(), default_settings());
  EXPECT_EQ(lines(store::kLogTarget, Level::Error),
            std::vector<std::string>{"could not load settings: settings are not valid JSON: missing field `general`"});
}

TEST_F(LoadAdjust, CurrentFileAdjustments) {
  struct Row {
    const char* name;
    std::function<void(Json&)> edit;
    std::function<void(const Settings&)> check;
    std::vector<std::string> warnings;
    bool rewritten;
  };
  // Each row edits a file that is already at the current schema, so no migration runs and the
  // result comes from the refresh and the repair alone. An empty warnings list means the repair
  // moved nothing; rewritten says whether the file had to be saved again.
  const Row rows[] = {
      {"clashing hotkeys",
       [](Json& d) { d["hotkeys"]["primary"]["combo"] = "Opt+Shift+E"; },
       [](const Settings& s) {
         // The primary shortcut keeps the contested keys, and command mode, which has the same
         // ones in the factory file, is the one that moves.
         EXPECT_EQ(s.hotkeys.primary.combo, "Opt+Shift+E");
         EXPECT_EQ(s.hotkeys.command_mode, "Opt+Shift+K");
       },
       {"shortcut Opt+Shift+E was used twice; moved to Opt+Shift+K"}, true},
      {"earlier clean prompt on an unflagged copy",
       [](Json& d) {
         // The copy is not flagged as builtin, but its prompt equals one that shipped earlier.
         // That match is enough to treat it as a shipped transform and bring it up to date.
         Json& clean = d["transforms"]["items"][0];
         clean["builtin"] = false;
         clean["system"] = std::string(transform_refresh::earlier_prompts()[1].system);
         clean["name"] = "Tidy up";
         clean["hotkey"] = "Ctrl+Opt+1";
         clean["model"] = Json{{"provider", "ollama"}, {"model", "qwen2.5:7b"}};
       },
       [](const Settings& s) {
         // Name, prompt and flag return to the shipped values, so "Tidy up" is lost, while the
         // user's shortcut and model survive.
         Transform want = builtin_transforms()[0];
         want.hotkey = "Ctrl+Opt+1";
         want.model = ModelPair{"ollama", "qwen2.5:7b"};
         EXPECT_EQ(s.transforms.items[0], want);
       },
       {}, true},
      {"empty transform shortcut",
       [](Json& d) { d["transforms"]["items"][3]["hotkey"] = ""; },
       [](const Settings& s) { EXPECT_FALSE(s.transforms.items[3].hotkey); }, {}, false},
      {"own transform under a shipped id",
       [](Json& d) {
         // The prompt matches no shipped text and the flag is off, so this counts as the user's
         // own transform even though its id is a shipped one.
         d["transforms"]["items"][4]["builtin"] = false;
         d["transforms"]["items"][4]["system"] = "Keep it chatty.";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.transforms.items[4].system, "Keep it chatty.");
         EXPECT_FALSE(s.transforms.items[4].builtin);
       },
       {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log_.clear();
    Json doc = factory_doc();
    r.edit(doc);
    write_doc(doc);
    // Must come after write_doc and before the load, so that only a write made by the load can
    // change the time.
    age_file();
    const Settings s = store::load_settings();
    r.check(s);
    EXPECT_EQ(lines(shortcut_repair::kLogTarget, Level::Warn), r.warnings);
    EXPECT_EQ(mtime() != 1'000'000, r.rewritten);
    if (r.rewritten) {
      EXPECT_EQ(lines(store::kLogTarget, Level::Info), std::vector<std::string>{std::string(kUpToDate)});
      EXPECT_EQ(testing::read_text(path()), *serialize_settings_pretty(s));
    } else {
      // A load that changes nothing is silent at every level, not only at Info.
      EXPECT_TRUE(log_.of(store::kLogTarget).empty());
    }
  }
}

TEST(Adjust, RefreshThenRepair) {
  // A refreshed copy keeps its shortcut, which the repair then judges.
  Settings s;
  // The flag alone is enough for a refresh; the prompt here is still the current one.
  s.transforms.items[1].name = "Terminal";  // a flagged copy with a stale name
  s.transforms.items[1].hotkey = "Opt+1";
  EXPECT_TRUE(adjust::refresh_shipped_transforms(s));
  EXPECT_EQ(s.transforms.items[1].name, "Technical / terminal");
  EXPECT_TRUE(adjust::repair_shortcuts(s));
  // A transform's rejected shortcut is cleared, whereas command mode in the tests above was given
  // another combination.
  EXPECT_FALSE(s.transforms.items[1].hotkey);
}

}  // namespace
}  // namespace vorbellix::settings
