/*
 * Drives the account session from its view through fetching the user, renewal, sign-out and
 * launch, against a fake server and a recording shell. Most tests build an AccountWorld, write
 * profiles.json if an entry matters, resolve the running profile, sign in and set the server's
 * answers before the call under test. The outcome is then read from several sides: requests made,
 * events sent, the in-memory state, the stored item and the index on disk. These must agree, since
 * one sign-out or renewal touches several of them. The order of the setup matters, because the
 * running profile is resolved from the files present at that moment.
 */
#include "account/session.hpp"

#include <gtest/gtest.h>

#include "account/usage.hpp"
#include "account_fixture.hpp"
#include "core/log.hpp"

namespace vorbellix::account::test {
namespace {

namespace fs = std::filesystem;

// The entry has an email but no name, so a user record that was applied shows up as the name "Ada"
// in it.
const std::string kIndex =
    R"({"version":1,"active":"local","profiles":[{"id":"local","userId":"u1","email":"a@example.com","state":"signedIn","addedAt":"2025-01-01T00:00:00Z"}]})";

// Keys in extra are merged into the user object and replace those of the same name; "plan" stays
// beside the user, not inside it.
Json me_answer(const std::string& id, Json extra = Json::object()) {
  Json user{{"id", id}, {"email", "a@example.com"}, {"name", "Ada"}};
  user.update(extra);
  return Json{{"user", user}, {"plan", "pro"}};
}

// The picture is looked up just for a signed-in account: first an avatar.* file in the data
// folder, then avatars/<user id>.*, and initials if neither is found.
TEST(AccountView, StatusesAndAvatar) {
  struct Case {
    const char* name;
    bool enabled;
    AccountState::Status status;
    std::vector<std::string> files;
    std::string user_id;
    Json status_json;
    Json avatar_kind;
    std::string avatar_file;
  };
  // What the view reports when the user has only an id and an email: the missing values appear as
  // null, an empty list or false, not as absent keys.
  const Json signed_in_user{{"id", "u1"}, {"email", "a@example.com"}, {"name", nullptr}, {"avatar_url", nullptr}, {"providers", Json::array()},
                            {"delete_at", nullptr}, {"locale", nullptr}, {"tz", nullptr}, {"email_news", false}};
  // The row with "u.1" has a file of exactly that name, yet initials are expected: an id with a
  // dot is not used to build a path.
  const std::vector<Case> cases = {
      {"signed out ignores avatar.png", true, AccountState::Status::SignedOut, {"avatar.png"}, "u1", Json{{"state", "signed_out"}}, "initials", ""},
      {"png wins over webp", true, AccountState::Status::SignedIn, {"avatar.png", "avatar.webp"}, "u1",
       Json{{"state", "signed_in"}, {"user", signed_in_user}}, "file", "avatar.png"},
      {"provider photo", true, AccountState::Status::SignedIn, {"avatars/u1.jpg"}, "u1", Json{{"state", "signed_in"}, {"user", signed_in_user}},
       "file", "avatars/u1.jpg"},
      {"a folder named avatar.png is skipped", true, AccountState::Status::SignedIn, {"avatar.png/", "avatar.jpg"}, "u1",
       Json{{"state", "signed_in"}, {"user", signed_in_user}}, "file", "avatar.jpg"},
      {"user id with a dot looks up no photo", true, AccountState::Status::SignedIn, {"avatars/u.1.png"}, "u.1",
       Json{{"state", "signed_in"}, {"user", [&] { auto u = signed_in_user; u["id"] = "u.1"; return u; }()}}, "initials", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w(c.enabled);
    for (const auto& f : c.files) {
      // A trailing slash in a case asks for a folder instead of a file, to show that a folder
      // called avatar.png does not hide avatar.jpg.
      if (f.ends_with("/")) fs::create_directories(w.data_dir / f);
      else testing::write_text(w.data_dir / f, "img");
    }
    {
      // The block releases the exclusive lock before the view is built. A shared_mutex must not be
      // locked again by the thread that already holds it.
      std::unique_lock<std::shared_mutex> l(w.ctx->state.m);
      if (c.status == AccountState::Status::SignedIn) store_approved_sign_in(w.ctx->state.value, ApiUser{.id = c.user_id, .email = "a@example.com"});
    }
    const Json view = Json::parse(account_view(*w.ctx).dump());
    EXPECT_EQ(view["enabled"], c.enabled);
    EXPECT_EQ(view["status"], c.status_json);
    EXPECT_EQ(view["role"], nullptr);
    EXPECT_EQ(view["avatar"]["kind"], c.avatar_kind);
    if (!c.avatar_file.empty()) {
      EXPECT_EQ(view["avatar"]["path"], (w.data_dir / c.avatar_file).string());
      EXPECT_TRUE(view["avatar"]["modified"].is_number_integer());
    }
    EXPECT_EQ(view["usage"]["words"], 0);
    // The clock of this world stands at 09:46:40 UTC on Monday 10 March 2025, so the week starts
    // at midnight of the same day.
    EXPECT_EQ(view["usage"]["week_start"], "2025-03-10T00:00:00+00:00");
  }
}

// Turning accounts off empties the usage but does not hide a sign-in in progress.
TEST(AccountView, AccountsOffAndSigningIn) {
  AccountWorld w(false);
  {
    std::unique_lock<std::shared_mutex> l(w.ctx->state.m);
    device_flow::set_signing_in(w.ctx->state.value, device_flow::Pending{"dc", "ABCD", "https://x/device", kNow + 600, 5, false});
  }
  const Json view = Json::parse(account_view(*w.ctx).dump());
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["usage"], nullptr);
  // The whole object is compared, so this also shows that the device code "dc" stays out of the
  // view; the user code, the address and the expiry are what a page gets.
  EXPECT_EQ(view["status"], (Json{{"state", "signing_in"}, {"user_code", "ABCD"}, {"verification_url", "https://x/device"}, {"expires_at", kNow + 600}}));
}

// A 401 leads to one renewal and one more try. A refused renewal ends the session, while a second
// 401 after a good renewal, or an answer of the wrong shape, keeps the account as it was.
TEST(FetchMe, AnswersAndTheirEffects) {
  struct Case {
    const char* name;
    std::vector<FakeReply> me;
    std::vector<FakeReply> refresh;
    bool signed_in_after;
    std::optional<std::string> name_after;  // the profile entry's name
    std::size_t me_requests;
    bool emits;  // "account://changed"
  };
  // The answer of a successful renewal. It brings a new refresh token as well as an access token.
  const auto pair = FakeReply::json({{"access_token", jwt(3600, "n")}, {"refresh_token", "r2"}});
  // The server repeats its last answer when a list runs out: "401 twice" lists one reply but
  // counts two requests. The row with another user leaves the entry's name alone and still expects
  // the changed event.
  const std::vector<Case> cases = {
      {"user record applied", {FakeReply::json(me_answer("u1"))}, {pair}, true, "Ada", 1, true},
      {"401, renewal, then applied", {FakeReply::text("", 401), FakeReply::json(me_answer("u1"))}, {pair}, true, "Ada", 2, true},
      {"401 twice keeps the account", {FakeReply::text("", 401)}, {pair}, true, std::nullopt, 2, false},
      {"renewal refused signs out", {FakeReply::text("", 401)}, {FakeReply::text("", 401)}, false, std::nullopt, 1, true},
      {"204 is unexpected", {FakeReply::text("", 204)}, {pair}, true, std::nullopt, 1, false},
      {"no user member", {FakeReply::json({{"plan", "x"}})}, {pair}, true, std::nullopt, 1, false},
      {"another user changes nothing", {FakeReply::json(me_answer("u2"))}, {pair}, true, std::nullopt, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    testing::write_text(w.home.app_dir() / "profiles.json", kIndex);
    w.resolve_running_profile();
    // The token has an hour left, so it is the server's 401 and not its age that starts a renewal.
    w.sign_in_as("u1", "a@example.com", jwt(3600, "o"), "r1");
    w.server.on("GET", "/me", c.me);
    w.server.on("POST", "/auth/refresh", c.refresh);
    api::fetch_me(*w.ctx, *w.shell);
    EXPECT_EQ(w.server.requests("GET", "/me").size(), c.me_requests);
    EXPECT_EQ(w.state().status == AccountState::Status::SignedIn, c.signed_in_after);
    const auto entries = profiles::read_index();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name_after);
    EXPECT_EQ(!w.payloads(kChangedEvent).empty(), c.emits);
    // Signing out has to reach the index entry, the stored item and the account's user id
    // together; one left behind would show the profile as signed in somewhere.
    if (!c.signed_in_after) {
      EXPECT_EQ(entries[0].state, profiles::ProfileState::SignedOut);
      EXPECT_FALSE(w.item("account"));
      EXPECT_EQ(w.account.user_id, std::nullopt);
    }
  }
}

// The answer repeats the id and email that the index already holds and gives no name, so the entry
// would come out equal and pages must not be told of a change.
TEST(FetchMe, ProfileEntryWrittenOnlyWhenItChanges) {
  AccountWorld w;
  testing::write_text(w.home.app_dir() / "profiles.json", kIndex);
  w.resolve_running_profile();
  w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
  w.server.on("GET", "/me", FakeReply::json(Json{{"user", {{"id", "u1"}, {"email", "a@example.com"}}}}));
  api::fetch_me(*w.ctx, *w.shell);
  EXPECT_TRUE(w.payloads(kProfilesChangedEvent).empty());
}

// Sync cannot start without this installation's device id, and the service tells it only as the
// entry of the device list that it marks current.
TEST(FetchMe, LearnsThisDevicesIdFromTheDeviceList) {
  struct Case {
    const char* name;
    std::optional<std::string> known;  // the device id held before
    FakeReply devices;
    std::optional<std::string> id_after;
    std::size_t list_requests;
  };
  const Json two = Json::array({Json{{"id", "0195aaaa-0000-7000-8000-00000000000a"}, {"name", "Desk"}, {"current", false}},
                                Json{{"id", "0195bbbb-0000-7000-8000-00000000000b"}, {"name", "Laptop"}, {"current", true}}});
  // The list is accepted both bare and under "devices". Without a marked entry the id stays
  // unknown, rather than being taken from the first entry. An id already held is kept and costs no
  // request, although the list marks a different one.
  const std::vector<Case> cases = {
      {"the current entry", std::nullopt, FakeReply::json(Json{{"devices", two}}), "0195bbbb-0000-7000-8000-00000000000b", 1},
      {"a bare list", std::nullopt, FakeReply::json(two), "0195bbbb-0000-7000-8000-00000000000b", 1},
      {"no entry marked", std::nullopt, FakeReply::json(Json::array({two[0]})), std::nullopt, 1},
      {"the list fails", std::nullopt, FakeReply::text("busy", 503), std::nullopt, 1},
      {"an id already known", "0195cccc-0000-7000-8000-00000000000c", FakeReply::json(two),
       "0195cccc-0000-7000-8000-00000000000c", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    testing::write_text(w.home.app_dir() / "profiles.json", kIndex);
    w.resolve_running_profile();
    w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
    {
      std::unique_lock<std::shared_mutex> l(w.ctx->state.m);
      w.ctx->state.value.device_id = c.known;
    }
    w.server.on("GET", "/me", FakeReply::json(me_answer("u1")));
    w.server.on("GET", "/me/devices", c.devices);
    api::fetch_me(*w.ctx, *w.shell);
    EXPECT_EQ(w.server.requests("GET", "/me/devices").size(), c.list_requests);
    EXPECT_EQ(account_device_id(*w.ctx), c.id_after);
    // Failing to learn the id must not cost the user the session: a 503 for the list leaves the
    // account signed in.
    EXPECT_EQ(w.state().status, AccountState::Status::SignedIn);
  }
}

// A device list that failed at the refresh after sign-in is asked for again by the next step that
// needs the id; a signed-out profile is not asked for it.
TEST(FetchMe, AnIdNotLearntIsAskedForAgain) {
  AccountWorld w;
  testing::write_text(w.home.app_dir() / "profiles.json", kIndex);
  w.resolve_running_profile();
  w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
  w.server.on("GET", "/me", FakeReply::json(me_answer("u1")));
  w.server.on("GET", "/me/devices", FakeReply::text("busy", 503));
  api::fetch_me(*w.ctx, *w.shell);
  EXPECT_EQ(account_device_id(*w.ctx), std::nullopt);
  const Json listed = Json::array({Json{{"id", "0195bbbb-0000-7000-8000-00000000000b"}, {"name", "Laptop"}, {"current", true}}});
  // Setting a new answer for the same route takes the place of the 503, so the next request
  // succeeds.
  w.server.on("GET", "/me/devices", FakeReply::json(listed));
  api::learn_device_id(*w.ctx);
  EXPECT_EQ(account_device_id(*w.ctx), "0195bbbb-0000-7000-8000-00000000000b");
  api::learn_device_id(*w.ctx);
  // One request came from fetch_me and failed, one from the first learn_device_id; the second call
  // found the id and added none.
  EXPECT_EQ(w.server.requests("GET", "/me/devices").size(), 2u) << "a known id is not asked for";

  // A second world that is not signed in. Its server would answer with a marked device, so zero
  // requests shows that the call stops before asking.
  AccountWorld out;
  testing::write_text(out.home.app_dir() / "profiles.json", kIndex);
  out.resolve_running_profile();
  out.server.on("GET", "/me/devices", FakeReply::json(listed));
  api::learn_device_id(*out.ctx);
  EXPECT_EQ(out.server.requests("GET", "/me/devices").size(), 0u);
  EXPECT_EQ(account_device_id(*out.ctx), std::nullopt);
}

// A provider's photo is fetched when the provider is one whose pictures are used and no picture is
// on disk yet. A custom avatar or a cached photo stops the download.
TEST(FetchMe, ProviderPhotoDownload) {
  struct Case {
    const char* name;
    Json providers;
    std::vector<std::string> files;
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"apple, nothing cached", Json::array({"apple"}), {}, true},
      {"github only", Json::array({"github"}), {}, false},
      {"google with a custom avatar", Json::array({"google"}), {"avatar.webp"}, false},
      {"google with a cached photo", Json::array({"google"}), {"avatars/u1.png"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    for (const auto& f : c.files) testing::write_text(w.data_dir / f, "img");
    // Stands in for the real download and notes the user id and address it was given, so no image
    // is fetched.
    w.ctx->hooks.spawn_photo_download = [&w](platform::Shell&, std::string id, std::string url, std::string) { w.note(id + " " + url); };
    w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
    w.server.on("GET", "/me", FakeReply::json(me_answer("u1", {{"providers", c.providers}, {"avatar_url", "https://p/x.png"}})));
    api::fetch_me(*w.ctx, *w.shell);
    const auto calls = w.noted();
    // Counts the one note of interest instead of comparing the whole list, which can also hold
    // notes of other work such as the account sync.
    EXPECT_EQ(std::ranges::count(calls, std::string("u1 https://p/x.png")), c.downloads ? 1 : 0);
  }
}

// With a token that still has an hour left the refresh goes no further than the local state, but
// it still tells the pages once and starts an account sync.
TEST(RefreshAccount, ValidTokenMakesNoRequest) {
  AccountWorld w;
  w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
  refresh_account(*w.ctx, *w.shell);
  EXPECT_TRUE(w.server.requests().empty());
  EXPECT_EQ(w.payloads(kChangedEvent).size(), 1u);
  EXPECT_EQ(w.noted(), std::vector<std::string>{"account sync"});
}

// A sign-out must work without an index entry too. The memory state, the stored item and the
// account event are the same in both cases; the profiles event is sent when there was an entry to
// change.
TEST(MarkSignedOut, WithAndWithoutAProfileEntry) {
  for (bool entry : {true, false}) {
    SCOPED_TRACE(entry ? "entry" : "no entry");
    AccountWorld w;
    if (entry) testing::write_text(w.home.app_dir() / "profiles.json", kIndex);
    w.resolve_running_profile();
    w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
    const auto generation = w.ctx->event_generation.load();
    mark_signed_out(*w.ctx, *w.shell);
    // Compared with the value read just before, because the setup may have moved the counter
    // already.
    EXPECT_EQ(w.ctx->event_generation.load(), generation + 1);
    EXPECT_EQ(w.state().status, AccountState::Status::SignedOut);
    // Signing out ends the session but does not switch the accounts feature off.
    EXPECT_TRUE(w.state().enabled);
    EXPECT_FALSE(w.item("account"));
    EXPECT_EQ(w.payloads(kProfilesChangedEvent).size(), entry ? 1u : 0u);
    EXPECT_EQ(w.payloads(kChangedEvent).size(), 1u);
    if (entry) {
      EXPECT_EQ(profiles::read_index()[0].state, profiles::ProfileState::SignedOut);
    }
  }
}

// The server's answer decides what is returned, not whether the local sign-out happens. Even when
// the logout request fails or is not sent, the state ends signed out and the sync is told once.
TEST(SignOut, LogoutOutcomesAndTheLocalSignOut) {
  struct Case {
    const char* name;
    bool signed_in;
    std::vector<FakeReply> logout;
    std::optional<std::string> error;
    std::size_t requests;
  };
  // In the second row the first 401 leads to a renewal, and the retried logout gets 401 again. Its
  // code and message are joined to "gone: again". The last row sends no request and returns
  // "signed out".
  const std::vector<Case> cases = {
      {"accepted", true, {FakeReply::text("", 204)}, std::nullopt, 1},
      {"401 twice", true, {FakeReply::text("", 401), FakeReply::json({{"error", {{"code", "gone"}, {"message", "again"}}}}, 401)}, "gone: again", 2},
      {"while signed out", false, {FakeReply::text("", 204)}, "signed out", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    w.ctx->hooks.sign_out_sync = [&w] { w.note("sync sign-out"); };
    if (c.signed_in) w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
    w.server.on("POST", "/auth/logout", c.logout);
    w.server.on("POST", "/auth/refresh", FakeReply::json({{"access_token", jwt(3600, "n")}, {"refresh_token", "r2"}}));
    EXPECT_EQ(sign_out(*w.ctx, *w.shell, false), c.error);
    EXPECT_EQ(w.server.requests("POST", "/auth/logout").size(), c.requests);
    EXPECT_EQ(w.state().status, AccountState::Status::SignedOut);
    EXPECT_EQ(std::ranges::count(w.noted(), std::string("sync sign-out")), 1);
  }
}

// A relaunch makes the old event generation stale, deletes a pending sign-in record so that the
// next launch does not resume it, and then restarts.
TEST(Relaunch, FlushesAndRestarts) {
  AccountWorld w;
  w.ctx->hooks.flush_for_switch = [] { return std::optional<std::size_t>(3); };
  testing::write_text(device_flow::pending_path(), "{}");
  const auto generation = w.ctx->event_generation.load();
  relaunch_as_profile(*w.ctx, *w.shell);
  EXPECT_EQ(w.ctx->event_generation.load(), generation + 1);
  EXPECT_FALSE(fs::exists(device_flow::pending_path()));
  // The list is compared whole, so the restart must be noted exactly once and with no other note,
  // such as an account sync, beside it.
  EXPECT_EQ(w.noted(), std::vector<std::string>{"restart"});
}

// A profile that is not running is renewed once seven days have passed since its last refresh. The
// clock stands at 2025-03-10T09:46:40Z, so 09:46:40 on 3 March is due exactly, and half a second
// later is not.
TEST(InactiveRefresh, DueProfilesAreRenewed) {
  struct Case {
    const char* name;
    std::string refreshed_at;  // JSON value text, or empty for none
    std::string state;
    bool renewed;
  };
  // A missing, numeric or unreadable refreshedAt counts as due, so a damaged value leads to a
  // renewal rather than blocking it for good. A time ahead of the clock is not due, and a
  // signed-out profile is left alone.
  const std::vector<Case> cases = {
      {"never refreshed", "", "signedIn", true},
      {"exactly 7 days", R"("2025-03-03T09:46:40Z")", "signedIn", true},
      {"half a second short of 7 days", R"("2025-03-03T09:46:40.5Z")", "signedIn", false},
      {"a number", "12", "signedIn", true},
      {"not a time", R"("soon")", "signedIn", true},
      {"later than now", R"("2025-03-11T00:00:00Z")", "signedIn", false},
      {"signed out", "", "signedOut", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    // The case holds JSON text, quotes included, which lets a row put a bare number where a string
    // belongs.
    const std::string extra = c.refreshed_at.empty() ? "" : R"(,"refreshedAt":)" + c.refreshed_at;
    testing::write_text(w.home.app_dir() / "profiles.json",
                        R"({"version":1,"active":"local","profiles":[{"id":"local","state":"signedOut","addedAt":"2025-01-01T00:00:00Z"},)"
                        R"({"id":"p2","state":")" + c.state + R"(","addedAt":"2025-01-01T00:00:00Z")" + extra + "}]}");
    // "local" is the running profile and signed out, so a renewal request can come from "p2"
    // alone.
    w.resolve_running_profile();
    (void)w.store->write("com.brindlet.vorbellix", "account#p2", R"({"access":"x","refresh":"r-p2"})");
    w.server.on("POST", "/auth/refresh", FakeReply::json({{"access_token", jwt(3600)}, {"refresh_token", "r-p2b"}}));
    refresh_inactive_pass(*w.ctx, *w.shell);
    const auto seen = w.server.requests("POST", "/auth/refresh");
    // Stops the test on a mismatch, because seen[0] below would read past the end of an empty
    // list.
    ASSERT_EQ(seen.size(), c.renewed ? 1u : 0u);
    const auto entries = profiles::read_index();
    if (c.renewed) {
      // The token sent must be the one stored under this profile's own item, account#p2.
      EXPECT_EQ(seen[0].json()["refresh_token"], "r-p2");
      // The time of the renewal is written back to the entry, so the seven days start again from
      // here.
      EXPECT_EQ(entries[1].extra["refreshedAt"], "2025-03-10T09:46:40+00:00");
      EXPECT_EQ(w.payloads(kProfilesChangedEvent).size(), 1u);
    } else {
      EXPECT_TRUE(w.payloads(kProfilesChangedEvent).empty());
    }
    // The account event is sent once a pass, whether or not a profile was renewed.
    EXPECT_EQ(w.payloads(kChangedEvent).size(), 1u);
  }
}

// A 401 for another profile's refresh token means its session is over: the entry becomes signed
// out, its stored item is deleted, and pages get one profiles event.
TEST(InactiveRefresh, ARevokedSessionMarksTheProfileSignedOut) {
  AccountWorld w;
  testing::write_text(w.home.app_dir() / "profiles.json",
                      R"({"version":1,"active":"local","profiles":[{"id":"local","state":"signedOut","addedAt":"2025-01-01T00:00:00Z"},)"
                      R"({"id":"p2","state":"signedIn","addedAt":"2025-01-01T00:00:00Z"}]})");
  w.resolve_running_profile();
  (void)w.store->write("com.brindlet.vorbellix", "account#p2", R"({"refresh":"r-p2"})");
  w.server.on("POST", "/auth/refresh", FakeReply::text("", 401));
  refresh_inactive_pass(*w.ctx, *w.shell);
  EXPECT_EQ(profiles::read_index()[1].state, profiles::ProfileState::SignedOut);
  EXPECT_FALSE(w.item("account#p2"));
  ASSERT_EQ(w.payloads(kProfilesChangedEvent).size(), 1u);
  for (const auto& e : w.shell->events()) {
    if (e.event == kProfilesChangedEvent) {
      // The text is compared rather than parsed values, so a change of key order on the way to the
      // pages would be caught.
      EXPECT_EQ(e.text, profiles::write_profiles_view(profiles::list_profiles(*w.ctx))) << "the view's own bytes reach the pages";
    }
  }
  // The second pass finds the entry signed out and sends nothing, so the total stays at 1.
  refresh_inactive_pass(*w.ctx, *w.shell);
  EXPECT_EQ(w.server.requests("POST", "/auth/refresh").size(), 1u) << "a signed-out profile is not tried again";
}

// The link is compared after its query, fragment and trailing slashes are cut off:
// auth/done//?x=1#f counts as auth/done. A longer route, another scheme or switched-off accounts
// must not wake a waiting sign-in.
TEST(DeepLinks, Routes) {
  struct Case {
    const char* name;
    std::string url;
    bool enabled;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"done", "vorbellix://auth/done", true, true},
      {"trailing slashes and a query", "vorbellix://auth/done//?x=1#f", true, true},
      {"a deeper route", "vorbellix://auth/done/x", true, false},
      {"empty route", "vorbellix://", true, false},
      {"another scheme", "https://auth/done", true, false},
      {"accounts off", "vorbellix://auth/done", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w(c.enabled);
    links::handle_deep_link(*w.ctx, *w.shell, c.url);
    EXPECT_EQ(w.ctx->sign_in_wake.raised(), c.wakes ? 1u : 0u);
  }
}

// A sign-in cut short by a restart is taken up again if it is still wanted. An ordinary record is
// stale once the profile is signed in and is deleted; one made for adding an account is polled
// even then.
TEST(Launch, PendingSignInAndSession) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<bool> pending_adding;  // none: no pending record
    // Added to the current time to give the record's expiry. The row with -1 has already expired:
    // it is not polled, and its file is left in place.
    std::int64_t expires_in;
    bool polls;
    bool file_left;
  };
  const std::vector<Case> cases = {
      {"signed in, own pending record", true, false, 600, false, false},
      {"signed in, adding record", true, true, 600, true, true},
      {"signed out, pending record", false, false, 600, true, true},
      {"signed out, expired record", false, false, -1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    // The server keeps answering "pending", so with no waits allowed the polling stops after its
    // first request and the count below can be exact.
    w.max_waits = 0;
    w.server.on("GET", "/device/poll", FakeReply::json({{"status", "pending"}}));
    if (c.signed_in) {
      (void)w.store->write("com.brindlet.vorbellix", "account", R"({"access":"a","refresh":"r"})");
      w.account.user_id = "u1";
      w.account.email = "a@example.com";
    }
    if (c.pending_adding) {
      ASSERT_TRUE(device_flow::write_pending(*w.ctx, {"dc", "ABCD", "https://x/d", kNow + c.expires_in, 5, *c.pending_adding}));
    }
    restore_at_launch(*w.ctx, *w.shell, true);
    // Polling runs as a background task. Without this wait the requests could be counted before
    // the task had sent its own.
    w.ctx->tasks.wait_idle();
    EXPECT_EQ(w.state().status == AccountState::Status::SignedIn, c.signed_in);
    EXPECT_EQ(w.server.requests("GET", "/device/poll").size(), c.polls ? 1u : 0u);
    EXPECT_EQ(fs::exists(device_flow::pending_path()), c.file_left);
    // The pages are told at least once in every row, even when there is nothing to restore.
    ASSERT_FALSE(w.payloads(kChangedEvent).empty());
  }
}

}  // namespace
}  // namespace vorbellix::account::test
