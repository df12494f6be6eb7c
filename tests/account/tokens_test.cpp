/*
 * Exercises the stored token pair from its JSON text to its renewal over POST /auth/refresh. Most
 * tests build a fresh AccountWorld, seed its secret store, script the server's replies and then
 * call the token functions with a client made from the world's context. The outcome is read in
 * three places: the returned token or error, the requests the server saw, and the item left in the
 * store. A session cache sits between the calls and the store, so several tests change the store
 * or the failure setup between two calls to tell which of the two answered.
 */
#include "account/tokens.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "account/api.hpp"
#include "account_fixture.hpp"

namespace vorbellix::account::test {
namespace {

using api::ApiError;
constexpr std::string_view kSvc = "com.brindlet.vorbellix";

TEST(Vault, TextForm) {
  struct Case {
    const char* name;
    std::string text;
    // An empty optional means that parsing must fail, which differs from a Vault whose members are
    // absent.
    std::optional<tokens::Vault> vault;
  };
  // Members may come in another order and null reads as absent, but a repeated member or text
  // after the closing brace rejects the whole input instead of yielding a partial vault.
  const std::vector<Case> cases = {
      {"all members", R"({"usage":"u","refresh":"r","access":"a"})", tokens::Vault{"a", "r", "u"}},
      {"nulls are absent", R"({"access":null,"refresh":"r"})", tokens::Vault{std::nullopt, "r", std::nullopt}},
      {"unknown members ignored", R"({"refresh":"r","other":1})", tokens::Vault{std::nullopt, "r", std::nullopt}},
      {"member twice", R"({"refresh":"r","refresh":"s"})", std::nullopt},
      {"trailing text", R"({"refresh":"r"} x)", std::nullopt},
      {"not an object", R"(["r"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens::parse_vault(c.text), c.vault);
  }
  // The comparison is on exact text: absent members are left out, not written as null, and the
  // order is access, refresh, usage even though the first case above was read in reverse.
  EXPECT_EQ(tokens::write_vault({}), "{}");
  EXPECT_EQ(tokens::write_vault({"a", "r", "u"}), R"({"access":"a","refresh":"r","usage":"u"})");
  EXPECT_EQ(tokens::write_vault({std::nullopt, "r", "u"}), R"({"refresh":"r","usage":"u"})");
}

TEST(AccessToken, ExpiryRuleDecidesWhetherToRenew) {
  struct Case {
    const char* name;
    std::string access;
    bool renews;
  };
  // The expiry is an hour ahead, so the two padding signs after the payload are the sole reason
  // this token is renewed. The case named "payload to the end" has the same expiry without padding
  // and is kept.
  const std::string padded = b64url(R"({"alg":"none"})") + "." + b64url(R"({"exp":)" + std::to_string(kNow + 3600) + "}") + "==.s";
  // The limit is inclusive: 60 seconds left keeps the token, 59 renews it. An expiry that is
  // missing, a string, or written as a floating-point number such as 1e12 leads to renewal even
  // when its value lies far ahead. The header part is not examined, since a bare "h" passes, and
  // neither is a signature needed.
  const std::vector<Case> cases = {
      {"61 seconds left", jwt(61), false},
      {"60 seconds left", jwt(60), false},
      {"59 seconds left", jwt(59), true},
      {"already expired", jwt(-5), true},
      {"no exp", b64url("{}") + "." + b64url(R"({"sub":"x"})") + ".s", true},
      {"fractional exp", "h." + b64url(R"({"exp":1e12})") + ".s", true},
      {"text exp", "h." + b64url(R"({"exp":"9999999999"})") + ".s", true},
      {"padded payload", padded, true},
      {"no dot", "opaque", true},
      {"payload to the end", "h." + b64url(R"({"exp":)" + std::to_string(kNow + 3600) + "}"), false},
      {"empty access token", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    w.sign_in_as("u1", "a@example.com", c.access, "r1");
    // The reply is registered for the cases that keep their token too, so a needless renewal would
    // show up as "fresh" and as a counted request.
    w.server.on("POST", "/auth/refresh", FakeReply::json({{"access_token", "fresh"}, {"refresh_token", "r2"}}));
    auto t = api::access_token(api::client_from_state(*w.ctx));
    ASSERT_TRUE(t) << api::fmt_api_error(t.error());
    EXPECT_EQ(*t, c.renews ? "fresh" : c.access);
    EXPECT_EQ(w.server.requests("POST", "/auth/refresh").size(), c.renews ? 1u : 0u);
  }
}

TEST(AccessToken, SessionShapes) {
  struct Case {
    const char* name;
    std::optional<std::string> item;
    ApiError::Kind error;
  };
  // Without a refresh token there is nothing to renew with, so a session that holds just an access
  // token counts as signed out, the same as a missing or unparsable item.
  const std::vector<Case> cases = {
      {"access without refresh", R"({"access":"a"})", ApiError::Kind::SignedOut},
      {"no item at all", std::nullopt, ApiError::Kind::SignedOut},
      {"unreadable item", "not json", ApiError::Kind::SignedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    if (c.item) (void)w.store->write(std::string(kSvc), "account", *c.item);
    auto t = api::access_token(api::client_from_state(*w.ctx));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, c.error);
    // The refusal is decided from the stored item alone, before any network traffic.
    EXPECT_TRUE(w.server.requests().empty());
  }
  // A new world with an empty store: asking for a token must not create an item as a side effect.
  AccountWorld w;
  (void)api::access_token(api::client_from_state(*w.ctx));
  EXPECT_EQ(w.item("account"), std::nullopt) << "nothing is written while there is no secret to keep";
}

TEST(AccessToken, OnlyRefreshTokenRenewsAndKeepsUsage) {
  AccountWorld w;
  (void)w.store->write(std::string(kSvc), "account", R"({"refresh":"r1","usage":"week"})");
  w.server.on("POST", "/auth/refresh", FakeReply::json({{"access_token", jwt(3600)}, {"refresh_token", "r2"}, {"extra", 1}}));
  auto t = api::access_token(api::client_from_state(*w.ctx));
  ASSERT_TRUE(t);
  const auto seen = w.server.requests("POST", "/auth/refresh");
  ASSERT_EQ(seen.size(), 1u);
  // The old refresh token is the whole body, and no Authorization header goes with it, because
  // this call has no access token to offer.
  EXPECT_EQ(seen[0].json(), (Json{{"refresh_token", "r1"}}));
  EXPECT_FALSE(seen[0].header("Authorization"));
  // Comparing the full text shows three things at once: both tokens were replaced, the usage
  // member survived the rewrite, and the reply's "extra" member was not stored.
  EXPECT_EQ(w.item("account"), R"({"access":")" + jwt(3600) + R"(","refresh":"r2","usage":"week"})");
}

TEST(RefreshSession, AttemptsAndOutcomes) {
  struct Case {
    const char* name;
    // When there are more requests than replies, the last reply serves again: the single 503 below
    // answers all three attempts.
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::optional<ApiError::Kind> error;
    // Only a Status error carries the HTTP number. A 401 becomes SignedOut and a 204 becomes
    // Unexpected, both with status 0.
    int status = 0;
  };
  const auto ok = FakeReply::json({{"access_token", "new"}, {"refresh_token", "r2"}});
  // Server errors are retried up to three attempts in total; 4xx answers and malformed successes
  // end the renewal after one.
  const std::vector<Case> cases = {
      {"500, 500, then a pair", {FakeReply::text("", 500), FakeReply::text("", 500), ok}, 3, std::nullopt},
      {"503 three times", {FakeReply::text("", 503)}, 3, ApiError::Kind::Status, 503},
      {"401 stops at once", {FakeReply::text("", 401)}, 1, ApiError::Kind::SignedOut},
      {"400 stops at once", {FakeReply::text("", 400)}, 1, ApiError::Kind::Status, 400},
      {"204 is unexpected", {FakeReply::text("", 204)}, 1, ApiError::Kind::Unexpected},
      {"pair missing a member", {FakeReply::json({{"access_token", "x"}})}, 1, ApiError::Kind::Unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    w.sign_in_as("u1", "a@example.com", "old", "r1");
    w.server.on("POST", "/auth/refresh", c.replies);
    auto t = api::refresh_session(api::client_from_state(*w.ctx), "old");
    EXPECT_EQ(w.server.requests("POST", "/auth/refresh").size(), c.requests);
    // A two-second wait falls between attempts and none after the last, so three requests give two
    // waits and one request gives an empty list. The expected request count must be at least 1, or
    // this unsigned subtraction would wrap.
    const std::vector<milliseconds> waits(c.requests - 1, std::chrono::seconds(2));
    EXPECT_EQ(w.recorded_waits(), waits);
    if (!c.error) {
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, "new");
      EXPECT_EQ(w.item("account"), R"({"access":"new","refresh":"r2"})");
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind, *c.error);
      EXPECT_EQ(t.error().status, c.status);
    }
  }
}

TEST(RefreshSession, UnreachableServiceIsTriedThreeTimes) {
  AccountWorld w;
  w.sign_in_as("u1", "a@example.com", "old", "r1");
  // Stopping the server after signing in makes the connection itself fail. No request can be
  // counted then, so the two recorded waits stand for the three attempts.
  w.server.stop();
  auto t = api::refresh_session(api::client_from_state(*w.ctx), "old");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ApiError::Kind::Unreachable);
  EXPECT_EQ(w.recorded_waits().size(), 2u);
}

TEST(RefreshSession, ARenewalDoneMeanwhileIsTakenFromTheCache) {
  AccountWorld w;
  w.sign_in_as("u1", "a@example.com", "old", "r1");
  // The delay holds the first renewal open while the other threads arrive. A thread that comes
  // later still passes, because the cached token no longer equals the "old" it hands in.
  w.server.on("POST", "/auth/refresh", FakeReply::json({{"access_token", "new"}, {"refresh_token", "r2"}}).after(milliseconds(100)));
  const auto client = api::client_from_state(*w.ctx);
  // Sized before the threads start and never resized, so each thread can write through its own
  // reference without a lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> callers;
  for (auto& g : got)
    callers.emplace_back([&client, &g] {
      auto t = api::refresh_session(client, "old");
      g = t ? *t : "error";
    });
  for (auto& t : callers) t.join();
  // One request for eight callers matters because a renewal replaces the refresh token: a second
  // one would be sending r1 after r2 had taken its place.
  EXPECT_EQ(w.server.requests("POST", "/auth/refresh").size(), 1u);
  for (const auto& g : got) EXPECT_EQ(g, "new");
}

TEST(AccessToken, FixedTokenIsUsedUnchanged) {
  AccountWorld w;
  auto client = api::client_from_state(*w.ctx);
  // A token set on the client bypasses the session: it is returned although it expired 100 seconds
  // ago, and a renewal is refused as SignedOut without a request.
  client.token = jwt(-100);
  EXPECT_EQ(api::access_token(client), jwt(-100));
  auto r = api::refresh_session(client, jwt(-100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::SignedOut);
  EXPECT_TRUE(w.server.requests().empty());
}

TEST(AccessToken, AKeychainRefusalIsRemembered) {
  AccountWorld w;
  w.store->fail_item(secrets::MemoryStore::Op::Read, std::string(kSvc), "account", "locked");
  const auto client = api::client_from_state(*w.ctx);
  auto first = api::access_token(client);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ApiError::Kind::Keychain);
  // With the failure lifted, a new read would find the store working, so the second Keychain error
  // can only come from the remembered one.
  w.store->clear_failures();
  const int calls = w.store->calls();
  auto second = api::access_token(client);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ApiError::Kind::Keychain);
  EXPECT_EQ(w.store->calls(), calls) << "the store is not asked again";
  // Saving a session replaces the remembered refusal, and the next call gets the new token.
  tokens::save_session(*w.ctx, std::nullopt, {jwt(3600), "r9"});
  EXPECT_EQ(api::access_token(client), jwt(3600));
}

TEST(SessionItems, OlderItemsOfAScopedProfile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;
    std::optional<std::string> scoped_after;
    bool plain_left;
    bool old_refresh_left;
  };
  // The unscoped item is moved to "account#p1" and disappears from its old name, while
  // "account.refresh", a bare token and not JSON, is wrapped into the new form and left in place.
  const std::vector<Case> cases = {
      {"only the unscoped item", {{"account", R"({"refresh":"r"})"}}, R"({"refresh":"r"})", false, false},
      {"only account.refresh", {{"account.refresh", "r-old"}}, R"({"refresh":"r-old"})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    // The profile list has to exist before resolve_running_profile runs, since that is what gives
    // the item names their "#p1" suffix here.
    testing::write_text(w.home.app_dir() / "profiles.json",
                        R"({"version":1,"active":"p1","profiles":[{"id":"p1","state":"signedIn","addedAt":"2025-01-01T00:00:00Z"}]})");
    w.resolve_running_profile();
    for (const auto& [n, v] : c.items) (void)w.store->write(std::string(kSvc), n, v);
    auto loaded = tokens::load_session(*w.ctx, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<tokens::Session>(loaded));
    EXPECT_EQ(w.item("account#p1"), c.scoped_after);
    EXPECT_EQ(w.item("account").has_value(), c.plain_left);
    EXPECT_EQ(w.item("account.refresh").has_value(), c.old_refresh_left);
  }
}

TEST(SessionItems, RemovalEmptiesTheCacheAndDeletesTheItem) {
  AccountWorld w;
  w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
  // This load fills the cache. Without it, the last check would pass even if removal deleted the
  // item but forgot the cached session.
  ASSERT_TRUE(std::holds_alternative<tokens::Session>(tokens::load_session(*w.ctx, std::nullopt)));
  tokens::remove_session(*w.ctx, std::nullopt);
  EXPECT_FALSE(w.item("account"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(tokens::load_session(*w.ctx, std::nullopt)));
}

}  // namespace
}  // namespace vorbellix::account::test
