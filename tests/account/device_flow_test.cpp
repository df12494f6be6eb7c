/*
 * Drives device sign-in against a scripted HTTP server, from asking for codes and keeping the
 * pending record to polling and placing an approved session in a profile. Most cases build an
 * AccountWorld, queue replies by method and path, call one entry point, wait for the context's
 * tasks to go idle, and then look at events, files, stored items and requests. That wait matters
 * because polling and adoption run as background tasks, and an earlier check would race them.
 * Tests that depend on profiles write the index to disk first and only then resolve the running
 * profile.
 */
#include "account/device_flow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/commands.hpp"
#include "account_fixture.hpp"
#include "core/ids.hpp"
#include "core/sha256.hpp"

namespace vorbellix::account::test {
namespace {

namespace fs = std::filesystem;
using device_flow::Pending;
using device_flow::SignInOutcome;

// A start reply that succeeds as it stands. The extra keys are merged over it, so a case can
// replace one value, such as an interval of 0, and keep the rest. Merging cannot remove a key,
// which is why the case without an interval erases it by hand.
Json device_code(Json extra = Json::object()) {
  Json j{{"device_code", "DC-1"}, {"user_code", "ABCD-EFGH"}, {"verification_url", "https://example.com/device"},
         {"expires_in", 600}, {"interval", 5}};
  j.update(extra);
  return j;
}

// A poll reply that ends the flow with a session. Later assertions rebuild the expected access
// token by calling jwt with the same two arguments, so a change here has to be made there too.
Json approved(const std::string& user_id, const std::string& email = "new@example.com") {
  return Json{{"status", "approved"}, {"access_token", jwt(3600, "approved")}, {"refresh_token", "r-new"},
              {"user", {{"id", user_id}, {"email", email}, {"name", "New"}}}};
}

// Joins ready-made entries into the text of an index, with a comma before each one but the first.
// Nothing is escaped and the active id is not checked against the entries, so callers must pass
// valid JSON pieces and a matching id.
std::string index_text(const std::vector<std::string>& entries, const std::string& active = "local") {
  std::string s = R"({"version":1,"active":")" + active + R"(","profiles":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}
// The extra text is spliced in just before the closing brace, so it must begin with a comma when
// it is not empty.
std::string entry(const std::string& id, const std::string& more = "") {
  return R"({"id":")" + id + R"(","state":"signedOut","addedAt":"2025-01-01T00:00:00Z")" + more + "}";
}

TEST(DeviceFacts, FromFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> hostname, os_release, machine_id;
    std::string os_version;
    std::string fingerprint_of;
  };
  // The first case ends its files with newlines and quotes the version, so it also proves the
  // trimming: "desk\n" must read as desk and the quoted 12 as a bare 12. In the second case the
  // absent files must read as empty text, not as a failure.
  const std::vector<Case> cases = {
      {"all files", "desk\n", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "abc123\n", "12", "abc123"},
      {"no os-release, no machine id", "desk", std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    // Returns the path even when nothing was written, so the context then points at a file that
    // does not exist and the missing-file branch runs.
    auto put = [&](const std::optional<std::string>& text, const char* name) {
      const fs::path p = w.home.root() / name;
      if (text) testing::write_text(p, *text);
      return p.string();
    };
    // The order is os-release, machine id, host name. All three values are strings, so a swap
    // would still compile and only show up as wrong facts.
    w.ctx->device_files = {put(c.os_release, "os-release"), put(c.machine_id, "machine-id"), put(c.hostname, "hostname")};
    const auto facts = device_flow::device_facts(*w.ctx, *w.shell);
    EXPECT_EQ(facts.device_name, "desk");
    EXPECT_EQ(facts.os_version, c.os_version);
    EXPECT_EQ(facts.app_version, "1.4.1");
    // The hash covers the trimmed machine id followed by a fixed suffix, so the first case hashes
    // abc123:vorbellix.fingerprint1. Without a machine id the suffix alone is hashed.
    EXPECT_EQ(facts.fingerprint, core::sha256_hex(c.fingerprint_of + ":vorbellix.fingerprint1"));
    // Looks at the dumped text rather than parsed JSON, which pins the order of the keys as well
    // as their values. A find result of 0 means the body begins with this text.
    const auto body = device_flow::device_body(facts).dump();
    EXPECT_EQ(body.find(R"({"device_name":"desk","platform":"linux","os_version":)"), 0u) << body;
  }
}

TEST(DeviceFlowStart, AnswersAndTheRecordKept) {
  // The url and interval are expected results. Refused cases leave them empty and 0, and the loop
  // moves on before it would read them.
  struct Case {
    const char* name;
    FakeReply answer;
    bool adding;
    bool ok;
    std::string url;
    std::uint64_t interval;
  };
  // Adding an account puts switch=1 into the address: after a question mark when there is no
  // query, after an ampersand when there is one, and before any fragment. Text that is not a URL
  // passes through unchanged. An interval of 0 is raised to 1, unknown keys are ignored, and a
  // missing, fractional or textual number refuses the whole answer instead of being converted.
  const std::vector<Case> cases = {
      {"signing in", FakeReply::json(device_code()), false, true, "https://example.com/device", 5},
      {"adding without a query", FakeReply::json(device_code()), true, true, "https://example.com/device?switch=1", 5},
      {"adding with a query", FakeReply::json(device_code({{"verification_url", "https://example.com/d?c=1#top"}})), true, true,
       "https://example.com/d?c=1&switch=1#top", 5},
      {"adding, not a URL", FakeReply::json(device_code({{"verification_url", "not a url"}})), true, true, "not a url", 5},
      {"interval 0", FakeReply::json(device_code({{"interval", 0}})), false, true, "https://example.com/device", 1},
      {"extra keys", FakeReply::json(device_code({{"qr", "x"}})), false, true, "https://example.com/device", 5},
      {"204", FakeReply::text("", 204), false, false, "", 0},
      {"no interval", FakeReply::json([] { auto j = device_code(); j.erase("interval"); return j; }()), false, false, "", 0},
      {"fractional expires_in", FakeReply::json(device_code({{"expires_in", 1.5}})), false, false, "", 0},
      {"textual interval", FakeReply::json(device_code({{"interval", "5"}})), false, false, "", 0},
      {"error status", FakeReply::json({{"error", {{"code", "busy"}, {"message", "later"}}}}, 503), false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    // With no waits allowed, the polling that a successful start sets off asks once, is told
    // pending, and stops at its first pause. Without this cap the pending answer would keep the
    // task polling.
    w.max_waits = 0;
    w.server.on("POST", "/device/start", c.answer);
    w.server.on("GET", "/device/poll", FakeReply::json({{"status", "pending"}}));
    auto r = device_flow::start(*w.ctx, *w.shell, c.adding);
    w.ctx->tasks.wait_idle();
    ASSERT_EQ(r.has_value(), c.ok);
    ASSERT_EQ(w.server.requests("POST", "/device/start").size(), 1u);
    EXPECT_FALSE(w.server.requests("POST", "/device/start")[0].header("Authorization"));
    if (!c.ok) {
      // A refused start must leave nothing behind: no record on disk, no page opened, and the
      // status as it was.
      EXPECT_FALSE(fs::exists(device_flow::pending_path()));
      EXPECT_TRUE(w.opener->opened.empty());
      EXPECT_EQ(w.state().status, AccountState::Status::SignedOut);
      continue;
    }
    EXPECT_EQ(r->verification_url, c.url);
    // The lifetime in seconds becomes a point in time, so 600 is kept as kNow + 600.
    EXPECT_EQ(r->expires_at, kNow + 600);
    const Json file = Json::parse(testing::read_text(device_flow::pending_path()));
    EXPECT_FALSE(file.contains("device_code")) << "the device code is a secret";
    EXPECT_EQ(file["interval"], c.interval);
    EXPECT_EQ(file["adding"], c.adding);
    struct stat st {};
    ASSERT_EQ(::stat(device_flow::pending_path().c_str(), &st), 0);
    // The mask drops the file type bits from the mode, leaving the permissions: read and write for
    // the owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Reading the record back must return the device code although the file does not hold it,
    // which shows that it was kept apart from the file.
    auto back = device_flow::read_pending(*w.ctx);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_code, "DC-1");
    EXPECT_EQ(back->verification_url, c.url);
    // The address that is not a URL is still returned and recorded, but it must not reach the
    // opener.
    const bool https = c.url.starts_with("https://");
    EXPECT_EQ(w.opener->opened, https ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    // Only a plain sign-in changes the status of the running profile. When adding, the new session
    // is meant for another profile, so this one stays signed out.
    EXPECT_EQ(w.state().status, c.adding ? AccountState::Status::SignedOut : AccountState::Status::SigningIn);
    const auto polls = w.server.requests("GET", "/device/poll");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].param("device_code"), "DC-1");
  }
}

// The service's figures are clamped before they meet the clock: a year at most for the codes' life
// and an hour at most between polls.
TEST(DeviceFlowStart, FiguresPastAnyRealAnswerAreClamped) {
  struct Case {
    const char* name;
    Json answer;
    std::int64_t expires_at;
    std::uint64_t interval;
  };
  // 365 days of 86400 seconds, 31536000 in all. The LL suffix makes the product 64 bits wide
  // before it is added to the clock.
  constexpr std::int64_t kYear = 365LL * 86400;
  // Adding INT64_MAX to the clock would overflow, so the clamp has to come before the sum, giving
  // kNow + 31536000. Each clamp works on its own: a two-hour interval of 7200 drops to 3600 while
  // the expiry stays at kNow + 600.
  const std::vector<Case> cases = {
      {"largest expires_in", device_code({{"expires_in", INT64_MAX}}), kNow + kYear, 5},
      {"largest interval", device_code({{"interval", UINT64_MAX}}), kNow + 600, 3600},
      {"interval of two hours", device_code({{"interval", 7200}}), kNow + 600, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    w.max_waits = 0;
    w.server.on("POST", "/device/start", FakeReply::json(c.answer));
    w.server.on("GET", "/device/poll", FakeReply::json({{"status", "pending"}}));
    auto r = device_flow::start(*w.ctx, *w.shell, false);
    w.ctx->tasks.wait_idle();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->expires_at, c.expires_at);
    const Json file = Json::parse(testing::read_text(device_flow::pending_path()));
    EXPECT_EQ(file["interval"], c.interval);
  }

  // The most negative expires_in is an expired record, not an overflow.
  AccountWorld w;
  w.max_waits = 0;
  w.server.on("POST", "/device/start", FakeReply::json(device_code({{"expires_in", INT64_MIN}})));
  auto r = device_flow::start(*w.ctx, *w.shell, false);
  w.ctx->tasks.wait_idle();
  ASSERT_TRUE(r.has_value());
  // The clamp works in both directions, so INT64_MIN becomes minus one year. The start itself
  // still succeeds, and it is the reader that turns the outdated record away.
  EXPECT_EQ(r->expires_at, kNow - kYear);
  EXPECT_FALSE(device_flow::read_pending(*w.ctx));
}

// Plain http is accepted for the loopback address but refused for a remote host, and the file and
// javascript schemes are refused. The address comes from the service's answer, so this check
// stands between that answer and the opener.
TEST(DeviceFlowStart, OnlySecureAddressesAreOpened) {
  EXPECT_TRUE(device_flow::openable("https://example.com/device"));
  EXPECT_TRUE(device_flow::openable("http://127.0.0.1:8080/device"));
  EXPECT_FALSE(device_flow::openable("http://example.com/device"));
  EXPECT_FALSE(device_flow::openable("file:///etc/passwd"));
  EXPECT_FALSE(device_flow::openable("javascript:alert(1)"));
}

TEST(PendingRecord, Reading) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
    bool adding;
  };
  // The common fields without their braces and without an interval, so that a case can add, omit
  // or surround them. The expiry lies five seconds ahead, which still counts as live.
  const std::string good = R"("user_code":"A","verification_url":"https://x","expires_at":)" + std::to_string(kNow + 5);
  // A missing adding key reads as false, while a missing interval refuses the record. Spaces
  // around the object are allowed but other text after it is not. An expiry equal to the clock is
  // already over: kNow + 5 reads and kNow does not.
  const std::vector<Case> cases = {
      {"without adding", "{" + good + R"(,"interval":5})", true, false},
      {"adding", " {" + good + R"(,"interval":5,"adding":true} )", true, true},
      {"without interval", "{" + good + "}", false, false},
      {"trailing text", "{" + good + R"(,"interval":5} x)", false, false},
      {"expires now", R"({"user_code":"A","verification_url":"https://x","expires_at":)" + std::to_string(kNow) + R"(,"interval":5})", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    (void)w.store->write("com.brindlet.vorbellix", std::string(device_flow::kDeviceCodeItem), "DC");
    // The device code was put in the store just before, so a record that does not read fails
    // because of its text and not for want of the code.
    testing::write_text(device_flow::pending_path(), c.text);
    auto p = device_flow::read_pending(*w.ctx);
    ASSERT_EQ(p.has_value(), c.reads);
    if (p) {
      EXPECT_EQ(p->adding, c.adding);
    }
    EXPECT_TRUE(fs::exists(device_flow::pending_path())) << "the reader never deletes";
  }
}

TEST(Polling, OutcomesAndBackOff) {
  // The replies are served in order, one per poll, and waits lists the pauses expected between
  // them.
  struct Case {
    const char* name;
    std::uint64_t interval;
    std::vector<FakeReply> replies;
    std::vector<int> waits;  // seconds
    std::string ended;       // the "account://sign-in-ended" payload, or empty
  };
  const auto slow = FakeReply::text("", 429);
  // The interval of 99 in this reply is a decoy. The expected pause stays at 5 seconds, so the
  // pace comes from the pending record and not from poll answers.
  const auto pending = FakeReply::json({{"status", "pending"}, {"interval", 99}});
  // Each 429 doubles the pause up to 60 seconds: 5 becomes 10, 20, 40 and then 60 instead of 80,
  // and 40 goes straight to 60. A device limit of 3 is passed on, while -1 and 4294967296, one
  // past the 32-bit range, fall back to 2. Another 409, a 204 and an approval without a user do
  // not end the flow, so polling goes on after the usual pause.
  const std::vector<Case> cases = {
      {"denied", 5, {FakeReply::json({{"status", "denied"}})}, {}, R"("denied")"},
      {"pending then denied", 5, {pending, FakeReply::json({{"status", "denied"}})}, {5}, R"("denied")"},
      {"slow-downs double to 60", 5, {slow, slow, slow, slow, slow, FakeReply::json({{"status", "denied"}})}, {10, 20, 40, 60, 60},
       R"("denied")"},
      {"interval 40 jumps to 60", 40, {slow, FakeReply::json({{"status", "denied"}})}, {60}, R"("denied")"},
      {"410 is expired", 5, {FakeReply::text("", 410)}, {}, R"("expired")"},
      {"device accounts limit", 5, {FakeReply::json({{"error", {{"code", "device_accounts"}, {"details", {{"limit", 3}}}}}}, 409)}, {},
       R"({"device_accounts":{"limit":3}})"},
      {"device accounts, bad limit", 5, {FakeReply::json({{"error", {{"code", "device_accounts"}, {"details", {{"limit", -1}}}}}}, 409)}, {},
       R"({"device_accounts":{"limit":2}})"},
      {"device accounts, huge limit", 5,
       {FakeReply::json({{"error", {{"code", "device_accounts"}, {"details", {{"limit", 4294967296ull}}}}}}, 409)}, {},
       R"({"device_accounts":{"limit":2}})"},
      {"other 409 goes on", 5, {FakeReply::json({{"error", {{"code", "other"}}}}, 409), FakeReply::json({{"status", "denied"}})}, {5},
       R"("denied")"},
      {"204 goes on", 5, {FakeReply::text("", 204), FakeReply::json({{"status", "denied"}})}, {5}, R"("denied")"},
      {"approved without user goes on", 5,
       {FakeReply::json({{"status", "approved"}, {"access_token", "a"}, {"refresh_token", "r"}}), FakeReply::json({{"status", "denied"}})},
       {5}, R"("denied")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    w.server.on("GET", "/device/poll", c.replies);
    // Polling is begun directly, without a start request. The life of an hour is far longer than
    // the longest case waits, 10 + 20 + 40 + 60 + 60 = 190 seconds, so expiry cannot end a case
    // early.
    device_flow::begin_polling(*w.ctx, *w.shell, Pending{"DC", "ABCD", "https://x/d", kNow + 3600, c.interval, false});
    w.ctx->tasks.wait_idle();
    std::vector<milliseconds> waits;
    for (int s : c.waits) waits.push_back(std::chrono::seconds(s));
    EXPECT_EQ(w.recorded_waits(), waits);
    const auto ended = w.payloads(device_flow::kSignInEndedEvent);
    // However the loop ends, the page must hear of it exactly once; a second event would report an
    // end that has already been handled.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].dump(), c.ended);
    EXPECT_EQ(w.state().status, AccountState::Status::SignedOut);
    for (const auto& r : w.server.requests("GET", "/device/poll")) EXPECT_FALSE(r.header("Authorization"));
  }
}

TEST(Polling, ExpiryAndCancel) {
  {
    AccountWorld w;
    device_flow::begin_polling(*w.ctx, *w.shell, Pending{"DC", "ABCD", "https://x/d", kNow, 5, false});
    w.ctx->tasks.wait_idle();
    EXPECT_TRUE(w.server.requests().empty()) << "an expiry equal to now sends nothing";
    EXPECT_EQ(w.payloads(device_flow::kSignInEndedEvent), std::vector<Json>{"expired"});
  }
  {
    AccountWorld w;
    // The approval is held back for 300 milliseconds so that the cancel arrives while the poll is
    // still under way.
    w.server.on("GET", "/device/poll", FakeReply::json(approved("u9")).after(milliseconds(300)));
    device_flow::begin_polling(*w.ctx, *w.shell, Pending{"DC", "ABCD", "https://x/d", kNow + 600, 5, false});
    // Cancelling before the server has seen the request could stop the poll before it was sent,
    // and the late approval would never be tested.
    ASSERT_TRUE(w.server.wait_for_requests(1, std::chrono::seconds(10)));
    device_flow::cancel_sign_in(*w.ctx, *w.shell);
    w.ctx->tasks.wait_idle();
    EXPECT_EQ(w.payloads(device_flow::kSignInEndedEvent), std::vector<Json>{"cancelled"});
    // The text r-new is the refresh token of the approved reply, so finding it in the stored item
    // would mean the dropped session had been saved.
    EXPECT_EQ(w.item("account").value_or("").find("r-new"), std::string::npos) << "an approval after the cancel is dropped";
  }
}

// The only profile has no user yet, so the approval is taken into the running profile. The index
// keeps its single entry, which gains the user id and the signed-in state, and no restart is asked
// for.
TEST(Adoption, InPlaceOnAFreshMac) {
  AccountWorld w;
  w.max_waits = 2;  // the event stream it starts gives up after its second pause
  testing::write_text(w.home.app_dir() / "profiles.json", index_text({entry("local")}));
  w.resolve_running_profile();
  w.server.on("GET", "/device/poll", FakeReply::json(approved("u1")));
  w.server.on("GET", "/me", FakeReply::json({{"user", {{"id", "u1"}, {"email", "new@example.com"}}}}));
  device_flow::begin_polling(*w.ctx, *w.shell, Pending{"DC", "ABCD", "https://x/d", kNow + 600, 5, false});
  w.ctx->tasks.wait_idle();
  EXPECT_EQ(w.state().status, AccountState::Status::SignedIn);
  EXPECT_EQ(w.account.user_id, "u1");
  // The session is stored under the profile's id as compact JSON. The comparison is by text, so
  // the order of the two keys counts.
  EXPECT_EQ(w.item("account#local"), R"({"access":")" + jwt(3600, "approved") + R"(","refresh":"r-new"})");
  const auto entries = profiles::read_index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].user_id, "u1");
  EXPECT_EQ(entries[0].state, profiles::ProfileState::SignedIn);
  EXPECT_EQ(w.payloads(device_flow::kSignInEndedEvent), std::vector<Json>{"approved"});
  EXPECT_EQ(std::ranges::count(w.noted(), std::string("restart")), 0);
  EXPECT_EQ(w.server.requests("GET", "/me").size(), 1u) << "the one-time refresh after a sign-in";
}

// The running profile belongs to u1, so a session for u2 may not be put into it. It goes to
// another profile and the app restarts there, or it is given up when there is no room.
TEST(Adoption, AnotherProfileRelaunches) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string user;
    std::string outcome;
    bool new_profile;
  };
  const std::string claimed = entry("local", R"(,"userId":"u1")");
  // Five profiles are the most allowed. The reused profile p2 adds nothing to the count, whereas
  // local and a to d already fill all five places. An entry marked as being removed is not reused
  // even though it names the right user, and the five others leave no place for a new one.
  const std::vector<Case> cases = {
      {"adding a second account", {claimed}, "u2", "approved", true},
      {"the user's signed-out profile is reused", {claimed, entry("p2", R"(,"userId":"u2")")}, "u2", "approved", false},
      {"five profiles and none for the user", {claimed, entry("a"), entry("b"), entry("c"), entry("d")}, "u2", "limit", false},
      {"the user's entry is being removed", {claimed, entry("p2", R"(,"userId":"u2","removing":true)"), entry("b"), entry("c"), entry("d"), entry("e")},
       "u2", "limit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    testing::write_text(w.home.app_dir() / "profiles.json", index_text(c.entries));
    w.resolve_running_profile();
    // These settings mix a plain preference, calendar lists and an unrelated key, to tell apart
    // what a new profile copies and what it clears.
    testing::write_text(w.data_dir / "settings.json",
                        R"({"theme":"dark","notetaker":{"google_calendars":["g"],"hidden_calendars":["h"],"keep":1}})");
    w.server.on("GET", "/device/poll", FakeReply::json(approved(c.user)));
    w.server.on("POST", "/auth/logout", FakeReply::text("", 204));
    device_flow::begin_polling(*w.ctx, *w.shell, Pending{"DC", "ABCD", "https://x/d", kNow + 600, 5, false});
    w.ctx->tasks.wait_idle();
    EXPECT_EQ(w.payloads(device_flow::kSignInEndedEvent), std::vector<Json>{c.outcome});
    auto index = profiles::parse_index_file(w.home.app_dir());
    ASSERT_TRUE(index);
    if (c.outcome == "limit") {
      // The service has already granted this session, but no profile can hold it, so it is ended
      // there too. The request has to carry the newly approved token, since that is the session to
      // be closed.
      const auto logout = w.server.requests("POST", "/auth/logout");
      ASSERT_EQ(logout.size(), 1u);
      EXPECT_EQ(logout[0].json(), (Json{{"scope", "device"}}));
      EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + jwt(3600, "approved"));
      for (const auto& name : w.store->list_names("com.brindlet.vorbellix"))
        EXPECT_EQ(w.item(name)->find("r-new"), std::string::npos) << "the session is never stored: " << name;
      EXPECT_EQ(index->active, "local");
      continue;
    }
    EXPECT_EQ(std::ranges::count(w.noted(), std::string("restart")), 1);
    EXPECT_NE(index->active, "local");
    EXPECT_EQ(w.item("account#" + index->active), R"({"access":")" + jwt(3600, "approved") + R"(","refresh":"r-new"})");
    // Adding to an index of one entry gives two, while reusing p2 leaves the count at two.
    EXPECT_EQ(index->profiles.size(), c.entries.size() + (c.new_profile ? 1 : 0));
    const fs::path dir = w.home.app_dir() / "profiles" / index->active;
    const Json settings = Json::parse(testing::read_text(dir / "settings.json"));
    EXPECT_EQ(settings["account"], (Json{{"user_id", c.user}, {"email", "new@example.com"}}));
    // A new profile takes over the theme and the unrelated key but starts with empty calendar
    // lists, because those belong to the other account. The outlook list is written as empty even
    // though the source settings had none.
    if (c.new_profile) {
      EXPECT_TRUE(core::ids::is_uuid(index->active));
      EXPECT_EQ(settings["theme"], "dark");
      EXPECT_EQ(settings["notetaker"], (Json{{"google_calendars", Json::array()}, {"outlook_calendars", Json::array()},
                                             {"hidden_calendars", Json::array()}, {"keep", 1}}));
    }
  }
}

TEST(Adoption, ARecordingDictationIsLeftToFinish) {
  AccountWorld w;
  testing::write_text(w.home.app_dir() / "profiles.json", index_text({entry("local", R"(,"userId":"u1")")}));
  w.resolve_running_profile();
  int busy_checks = 0;
  // Answers busy on the first and second check and free on the third, which gives the two pauses
  // of one second expected below.
  w.ctx->hooks.dictation_or_meeting_running = [&busy_checks] { return ++busy_checks < 3; };
  w.ctx->hooks.release_armed_press = [&w] {
    w.note("release");
    return true;
  };
  w.server.on("GET", "/device/poll", FakeReply::json(approved("u2")));
  device_flow::begin_polling(*w.ctx, *w.shell, Pending{"DC", "ABCD", "https://x/d", kNow + 600, 5, false});
  w.ctx->tasks.wait_idle();
  EXPECT_EQ(w.payloads(device_flow::kSignInEndedEvent), std::vector<Json>{"approved"});
  EXPECT_EQ(w.recorded_waits(), (std::vector<milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  EXPECT_EQ(w.noted(), (std::vector<std::string>{"account sync", "release", "restart"})) << "released only once the dictation ended";
}

TEST(SignInCommands, Refusals) {
  {
    // Built with accounts turned off. The two commands report the same refusal in different forms,
    // plain text from account_sign_in and a JSON object from account_add, so callers cannot parse
    // both alike.
    AccountWorld w(false);
    EXPECT_EQ(commands::account_sign_in(*w.ctx, *w.shell), std::unexpected(std::string("accounts are not turned on")));
    EXPECT_EQ(commands::account_add(*w.ctx, *w.shell), std::unexpected(std::string(R"({"code":"disabled","message":"Accounts are not turned on."})")));
  }
  // Tests both sides of the limit: with five profiles adding is refused, with four there is room
  // for one more.
  for (int n : {5, 4}) {
    SCOPED_TRACE(n);
    AccountWorld w;
    w.max_waits = 0;
    std::vector<std::string> entries;
    for (int i = 0; i < n; ++i) entries.push_back(entry("p" + std::to_string(i)));
    testing::write_text(w.home.app_dir() / "profiles.json", index_text(entries, "p0"));
    w.resolve_running_profile();
    w.server.on("POST", "/device/start", FakeReply::json(device_code()));
    w.server.on("GET", "/device/poll", FakeReply::json({{"status", "pending"}}));
    auto r = commands::account_add(*w.ctx, *w.shell);
    w.ctx->tasks.wait_idle();
    if (n == 5) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Json::parse(r.error())["code"], "limit");
      EXPECT_EQ(Json::parse(r.error())["message"], "this computer already has 5 accounts");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["user_code"], "ABCD-EFGH");
      EXPECT_EQ(w.state().status, AccountState::Status::SignedOut) << "adding leaves the running profile alone";
    }
  }
  {
    AccountWorld w;
    // A stopped server makes the connection itself fail, which must be reported as offline and not
    // as an answer from the service.
    w.server.stop();
    auto r = commands::account_add(*w.ctx, *w.shell);
    ASSERT_FALSE(r);
    EXPECT_EQ(Json::parse(r.error())["code"], "offline");
  }
}

}  // namespace
}  // namespace vorbellix::account::test
