/*
 * Checks switching and removing profiles against real files in a temporary home, an in-memory
 * secret store and a fake account server. A switch rewrites the index and asks for a restart, so
 * the running profile stays the same until then. Removing another profile ends its session, if it
 * is signed in, and takes its folder and secrets at once, while removing the running one marks its
 * entry and leaves the folder for later. Hooks stand in for the rest of the app, and one of them
 * can make a command answer busy.
 */
#include "account/profile_switch.hpp"

#include <gtest/gtest.h>

#include "account/profile.hpp"
#include "account_fixture.hpp"
#include "core/log.hpp"

namespace vorbellix::account::test {
namespace {

namespace fs = std::filesystem;
using profiles::ProfileError;

constexpr const char* kService = "com.brindlet.vorbellix";
// The order matters: keys are removed in this sequence, and the test with a refused openrouter
// item expects the two before it to be gone and the four after it to remain.
const std::vector<std::string> kProviderItems = {"openai", "groq", "openrouter", "anthropic", "gemini", "deepgram", "elevenlabs"};

struct Entry {
  std::string id;
  bool signed_in = false;
  Json settings = nullptr;  // null: no settings.json; a string: written as it is
};

// Profiles on this computer; the first one runs, `active` (when given) runs next.
struct ProfilesWorld : AccountWorld {
  // Gives each entry a folder and a full set of secrets, signed in or not, so a test can tell what
  // a removal took. The index is first written with the front entry active and then resolved,
  // which fixes the running profile; only after that may it be rewritten with another active id.
  // In the other order that id would become the running one. The list must not be empty, as
  // front() is read.
  explicit ProfilesWorld(const std::vector<Entry>& entries, std::string active = {}) {
    Json list = Json::array();
    for (const auto& e : entries) {
      list.push_back(Json{{"id", e.id}, {"userId", e.signed_in ? Json("user-" + e.id) : Json(nullptr)}, {"email", nullptr},
                          {"name", nullptr}, {"avatarUrl", nullptr}, {"state", e.signed_in ? "signedIn" : "signedOut"},
                          {"addedAt", "2025-01-01T00:00:00Z"}});
      const fs::path dir = folder(e.id);
      fs::create_directories(dir);
      // A string is written without quoting, which lets a test supply text that isn't JSON, such
      // as "{not json"; dump would turn it into a valid JSON string.
      if (e.settings.is_string()) testing::write_text(dir / "settings.json", e.settings.get<std::string>());
      else if (!e.settings.is_null()) testing::write_text(dir / "settings.json", e.settings.dump());
      testing::write_text(dir / "history.sqlite", "rows");
      (void)store->write(kService, "account#" + e.id, R"({"access":")" + jwt(3600, e.id) + R"(","refresh":"r"})");
      (void)store->write(kService, "sync.master_key#" + e.id, "key");
      for (const auto& item : kProviderItems) (void)store->write(kService, item + "#" + e.id, "sk-" + e.id);
    }
    const fs::path index_path = home.app_dir() / "profiles.json";
    testing::write_text(index_path, Json{{"version", 1}, {"active", entries.front().id}, {"profiles", list}}.dump());
    resolve_running_profile();
    // Another profile chosen to run next, as after a switch before its restart.
    if (!active.empty()) testing::write_text(index_path, Json{{"version", 1}, {"active", active}, {"profiles", list}}.dump());
    data_dir = ctx->profile.dir;
    core::paths::set_profile_data_dir(data_dir);
    ctx->hooks.provider_key_items = [] { return kProviderItems; };
    ctx->hooks.forget_calendar_account = [this](std::string_view kind, const std::string& account) {
      note("forget " + std::string(kind) + " " + account);
    };
    server.on("POST", "/auth/logout", FakeReply::text("", 204));
  }
  fs::path folder(const std::string& id) const { return home.app_dir() / "profiles" / id; }
  Json index() const { return Json::parse(testing::read_text(home.app_dir() / "profiles.json")); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    // Naming the document keeps it alive for the whole loop over its profiles.
    const Json doc = index();
    for (const auto& p : doc["profiles"]) out.push_back(p["id"]);
    return out;
  }
  // The parameter hides the member function of the same name, hence this->.
  bool has(const std::string& item) { return this->item(item).has_value(); }
};

Json calendars(std::vector<std::string> google, std::vector<std::string> outlook = {}) {
  return Json{{"notetaker", {{"google_calendars", google}, {"outlook_calendars", outlook}}}};
}

// A rejection has to be a JSON object with a code; Json::parse throws on plain text, which fails
// the test.
std::string profile_code_of(const commands::Answer& a) {
  if (a) return "(answered)";
  return Json::parse(a.error())["code"];
}

TEST(ProfileSwitch, WritesTheNextProfileAndRestarts) {
  ProfilesWorld w({{"local"}, {"p2"}});
  const std::string before = testing::read_text(w.home.app_dir() / "profiles.json");

  // Choosing the running profile is answered with null and changes nothing. This call, the unknown
  // id and the busy refusal share the checks below: the index is byte for byte what it was, with
  // no event and no restart.
  const auto same = commands::profiles_switch(*w.ctx, *w.shell, Json{{"id", "local"}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->is_null());
  EXPECT_EQ(profile_code_of(commands::profiles_switch(*w.ctx, *w.shell, Json{{"id", "nobody"}})), "not_found");
  w.ctx->hooks.release_armed_press = [] { return false; };
  EXPECT_EQ(profile_code_of(commands::profiles_switch(*w.ctx, *w.shell, Json{{"id", "p2"}})), "busy");
  EXPECT_EQ(testing::read_text(w.home.app_dir() / "profiles.json"), before);
  EXPECT_TRUE(w.payloads("profiles://changed").empty());
  EXPECT_TRUE(w.noted().empty());

  w.ctx->hooks.release_armed_press = [] { return true; };
  const auto switched = commands::profiles_switch(*w.ctx, *w.shell, Json{{"id", "p2"}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(w.index()["active"], "p2");
  const auto events = w.payloads("profiles://changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["active"], "local");  // the running one until the restart
  EXPECT_EQ(w.noted(), std::vector<std::string>{"restart"});
}

TEST(ProfileRemoval, AnotherProfileGoesWithItsFolderAndItems) {
  core::log::Capture log;
  // p2 is active in the index while local runs, so the profile removed here is the one due to run
  // next.
  ProfilesWorld w({{"local"}, {"p2", true}, {"p3"}}, "p2");
  const auto answer = commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", "p2"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(w.ids(), (std::vector<std::string>{"local", "p3"}));
  // It was the one to run next: the running profile takes its place.
  EXPECT_EQ(w.index()["active"], "local");
  EXPECT_FALSE(fs::exists(w.folder("p2")));
  EXPECT_FALSE(w.has("account#p2"));
  EXPECT_FALSE(w.has("sync.master_key#p2"));
  for (const auto& item : kProviderItems) EXPECT_FALSE(w.has(item + "#p2")) << item;
  EXPECT_TRUE(w.has("account#local"));
  EXPECT_TRUE(w.has("openai#p3"));
  // Its session was ended with its own token.
  const auto logouts = w.server.requests("POST", "/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  // Tokens are made from the profile id, so this header shows that the logout used p2's stored
  // token and not that of the running profile.
  EXPECT_EQ(logouts[0].header("Authorization"), "Bearer " + jwt(3600, "p2"));
  EXPECT_EQ(logouts[0].json(), (Json{{"scope", "device"}}));
  EXPECT_EQ((*answer)["active"], "local");
  ASSERT_EQ((*answer)["profiles"].size(), 2u);
  EXPECT_EQ(w.payloads("profiles://changed").size(), 1u);

  // A signed-out one asks nothing of the account service.
  ASSERT_TRUE(commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", "p3"}}));
  EXPECT_EQ(w.server.requests("POST", "/auth/logout").size(), 1u);
  EXPECT_EQ(profile_code_of(commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", "local"}})), "last");
  EXPECT_TRUE(w.noted().empty());
}

TEST(ProfileRemoval, AnIdMustNameAnEntryBeforeAnythingIsTouched) {
  ProfilesWorld w({{"local"}, {"p2"}});
  // This folder has no entry in the index: being on disk isn't enough to be removable.
  fs::create_directories(w.home.app_dir() / "profiles" / "stray");
  testing::write_text(w.home.app_dir() / "keep.txt", "x");
  for (const char* id : {"stray", "../keep.txt", "..", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(profile_code_of(commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", id}})), "not_found");
  }
  EXPECT_TRUE(fs::exists(w.home.app_dir() / "profiles" / "stray"));
  EXPECT_TRUE(fs::exists(w.home.app_dir() / "keep.txt"));
  EXPECT_EQ(w.ids(), (std::vector<std::string>{"local", "p2"}));
}

TEST(ProfileRemoval, CalendarTokensStayWhileAnotherProfileListsTheAccount) {
  core::log::Capture log;
  ProfilesWorld w({{"local", false, "{not json"},
                   {"p2", false, calendars({"g@x.com", " "}, {"o@x.com", "o@x.com"})},
                   {"p3", false, calendars({"g@x.com"})}});
  for (const char* item : {"google.calendar.g@x.com", "google.calendar.g@x.com.client", "outlook.calendar.o@x.com", "google.calendar. "})
    (void)w.store->write(kService, item, "token");

  ASSERT_TRUE(commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", "p2"}}));
  EXPECT_TRUE(w.has("google.calendar.g@x.com"));
  EXPECT_TRUE(w.has("google.calendar.g@x.com.client"));
  EXPECT_FALSE(w.has("outlook.calendar.o@x.com"));
  EXPECT_TRUE(w.has("google.calendar. "));  // a blank account is skipped
  EXPECT_EQ(w.noted(), std::vector<std::string>{"forget outlook o@x.com"});
  EXPECT_TRUE(log.contains(core::log::Level::Info, "account: 1 calendars of the removed profile forgotten"));

  // The running profile's settings do not read, so it lists nothing: the last lister takes them.
  ASSERT_TRUE(commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", "p3"}}));
  EXPECT_FALSE(w.has("google.calendar.g@x.com"));
  EXPECT_FALSE(w.has("google.calendar.g@x.com.client"));
}

TEST(ProfileRemoval, ARefusedProviderItemStopsTheKeysButNotTheRemoval) {
  core::log::Capture log;
  ProfilesWorld w({{"local"}, {"p2"}});
  // openrouter is third in the list, so openai and groq are already gone when the failure stops
  // the key removal. The sync key still goes, as does the index entry; the command succeeds and
  // the failure shows up as a warning in the log.
  w.store->fail_item(secrets::MemoryStore::Op::Remove, kService, "openrouter#p2", "the keyring is locked");
  ASSERT_TRUE(commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", "p2"}}));
  EXPECT_EQ(w.ids(), std::vector<std::string>{"local"});
  EXPECT_FALSE(w.has("openai#p2"));
  EXPECT_FALSE(w.has("groq#p2"));
  for (const char* kept : {"openrouter#p2", "anthropic#p2", "gemini#p2", "deepgram#p2", "elevenlabs#p2"}) EXPECT_TRUE(w.has(kept)) << kept;
  EXPECT_FALSE(w.has("sync.master_key#p2"));
  bool warned = false;
  for (const auto& r : log.records())
    warned = warned || (r.level == core::log::Level::Warn && r.message.starts_with("profiles: could not remove the provider keys of p2: "));
  EXPECT_TRUE(warned);
}

TEST(ProfileRemoval, TheRunningProfileIsMarkedAndTheShellRestarts) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string next;
  };
  // A signed-in profile is preferred to an earlier signed-out one: p3 wins over p2 in the first
  // case. With no other profile signed in, index order decides and p2 is next.
  const std::vector<Case> cases = {
      {"a signed-in one is next", {{"local", true}, {"p2"}, {"p3", true}}, "p3"},
      {"else the first left", {{"local", true}, {"p2"}, {"p3"}}, "p2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfilesWorld w(c.entries);
    bool flushed = false;
    w.ctx->hooks.flush_for_switch = [&]() -> std::optional<std::size_t> {
      flushed = true;
      return 0;
    };
    const auto answer = commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", "local"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(w.noted(), std::vector<std::string>{"restart"});
    const Json index = w.index();
    EXPECT_EQ(index["active"], c.next);
    // The entry keeps its place in the file, signed out and with removing set, although its
    // secrets are already gone and its session has been ended. The list in the event leaves it
    // out, hence two profiles there from three entries.
    EXPECT_EQ(index["profiles"][0]["id"], "local");
    EXPECT_EQ(index["profiles"][0]["state"], "signedOut");
    EXPECT_EQ(index["profiles"][0]["removing"], true);
    EXPECT_TRUE(fs::exists(w.folder("local")));  // the next launch deletes it
    EXPECT_FALSE(w.has("account#local"));
    EXPECT_FALSE(w.has("sync.master_key#local"));
    EXPECT_FALSE(w.has("openai#local"));
    EXPECT_EQ(w.server.requests("POST", "/auth/logout").size(), 1u);
    // Marked, it is gone from every list.
    const auto events = w.payloads("profiles://changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["profiles"].size(), 2u);
  }
  ProfilesWorld busy({{"local"}, {"p2"}});
  busy.ctx->hooks.release_armed_press = [] { return false; };
  EXPECT_EQ(profile_code_of(commands::profiles_remove(*busy.ctx, *busy.shell, Json{{"id", "local"}})), "busy");
  EXPECT_EQ(busy.ids(), (std::vector<std::string>{"local", "p2"}));
  // Only the running profile's removal waits for the dictation.
  EXPECT_TRUE(commands::profiles_remove(*busy.ctx, *busy.shell, Json{{"id", "p2"}}));
}

TEST(ProfileRemoval, AnUnreadableIndexNamesNoProfile) {
  ProfilesWorld w({{"local"}, {"p2"}});
  testing::write_text(w.home.app_dir() / "profiles.json", "{broken");
  // A file that does not read lists nothing: the id names no entry and no folder goes.
  EXPECT_EQ(profile_code_of(commands::profiles_remove(*w.ctx, *w.shell, Json{{"id", "p2"}})), "not_found");
  EXPECT_TRUE(fs::exists(w.folder("p2")));
}

}  // namespace
}  // namespace vorbellix::account::test
