/*
 * Checks the account client from the inside out: address joining and error parsing as plain
 * functions, then single requests, then signed-in requests that renew their token. The request
 * tests script answers on the fixture's fake server; the signed-in ones afterwards read back what
 * it received, so headers and bodies are checked as sent. Failures are judged by kind and by
 * display text, which must stay free of device codes.
 */
#include "account/api.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "account_fixture.hpp"

namespace vorbellix::account::test {
namespace {

using api::ApiError;

TEST(AccountClient, BaseAddressLosesEveryTrailingSlash) {
  // The base ends in two slashes and the path begins with one, yet one remains; a path in the
  // base, such as /v1, is kept.
  EXPECT_EQ(api::new_client("https://api.example.com//").url("/auth/refresh"), "https://api.example.com/auth/refresh");
  EXPECT_EQ(api::new_client("https://api.example.com/v1").url("/me"), "https://api.example.com/v1/me");
  // The refusal is a value on the client, so making one for plain http still succeeds; loopback is
  // exempt.
  EXPECT_TRUE(api::new_client("http://api.example.com").refusal) << "no credentials to plain http off loopback";
  EXPECT_FALSE(api::new_client("http://127.0.0.1:9").refusal);
}

TEST(AccountErrors, StatusAnswersMapToTheErrorValue) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string code, message;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> retry_after;
    std::string display;
  };
  // One body for the 429 rows, so they differ in Retry-After alone.
  const std::string limited = R"({"error":{"code":"rate_limited","message":"slow down","details":{"reason":"burst"}}})";
  // Retry-After counts as a non-negative number of seconds: "+7" gives 7, while a date or "-5"
  // gives nothing. A reason of the wrong type is dropped, and code and message stay. A body that
  // cannot be read makes the status the code, so HTML with 502 gives "502"; a repeated member
  // counts as unreadable, hence "400" rather than "a" or "b".
  const std::vector<Case> cases = {
      {"429 with seconds", 429, {{"Retry-After", "30"}}, limited, "rate_limited", "slow down", "burst", 30, "rate_limited: slow down"},
      {"429 with a plus sign", 429, {{"Retry-After", "+7"}}, limited, "rate_limited", "slow down", "burst", 7, "rate_limited: slow down"},
      {"429 with an HTTP date", 429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, limited, "rate_limited", "slow down", "burst",
       std::nullopt, "rate_limited: slow down"},
      {"429 with a negative number", 429, {{"Retry-After", "-5"}}, limited, "rate_limited", "slow down", "burst", std::nullopt,
       "rate_limited: slow down"},
      {"code without message", 400, {}, R"({"error":{"code":"bad"}})", "bad", "", std::nullopt, std::nullopt, "bad: "},
      {"details is a text", 400, {}, R"({"error":{"code":"bad","message":"m","details":"x"}})", "bad", "m", std::nullopt, std::nullopt, "bad: m"},
      {"numeric reason", 400, {}, R"({"error":{"code":"bad","message":"m","details":{"reason":3}}})", "bad", "m", std::nullopt,
       std::nullopt, "bad: m"},
      {"HTML body", 502, {}, "<html>bad gateway</html>", "502", "", std::nullopt, std::nullopt, "502: "},
      {"bare 503", 503, {}, "", "503", "", std::nullopt, std::nullopt, "503: "},
      {"member given twice", 400, {}, R"({"error":{"code":"a"},"error":{"code":"b"}})", "400", "", std::nullopt, std::nullopt, "400: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers headers;
    for (const auto& [n, v] : c.headers) headers.push_back({n, v});
    const ApiError e = api::status_error(c.status, headers, c.body);
    EXPECT_EQ(e.kind, ApiError::Kind::Status);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.retry_after, c.retry_after);
    EXPECT_EQ(api::fmt_api_error(e), c.display);
  }
}

TEST(AccountErrors, DisplayTexts) {
  EXPECT_EQ(api::fmt_api_error(ApiError::signed_out()), "signed out");
  EXPECT_EQ(api::fmt_api_error(ApiError::keychain()), "the keyring did not hand over this computer's session");
  EXPECT_EQ(api::fmt_api_error(ApiError::unreachable("x")), "the account server could not be reached: x");
  EXPECT_EQ(api::fmt_api_error(ApiError::unexpected("y")), "unexpected answer from the account server: y");
}

TEST(AccountErrors, AddressesAndQueriesNeverReachTheText) {
  const std::string url = "http://127.0.0.1:1/device/poll?device_code=SECRET";
  // Holds the full address, a bare query and the address without its query, since an exact match
  // on the first would leave the others.
  const std::string text = api::scrub("failed " + url + " and device_code=SECRET and http://127.0.0.1:1/device/poll", url);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("/device/poll"), std::string::npos) << text;

  AccountWorld w;
  // With the server stopped, the error text comes from the transport, where the address could slip
  // in.
  w.server.stop();
  auto r = api::send(api::new_client(w.server.url()), net::Request::get(w.server.url("/device/poll?device_code=SECRET")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Unreachable);
  EXPECT_EQ(api::fmt_api_error(r.error()).find("SECRET"), std::string::npos);
}

// An answer of the account service without end stops at the account answers' cap.
TEST(AccountRequests, AnEndlessAnswerStopsAtItsCap) {
  AccountWorld w;
  // 64 of these 64 KiB chunks make 4,194,304 bytes, the cap named in the message below.
  w.server.on("GET", "/me", testing::FakeReply::endless(std::string(64 * 1024, ' ')));
  const auto start = std::chrono::steady_clock::now();
  auto r = api::send(api::new_client(w.server.url()), net::Request::get(w.server.url("/me")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(r);
  // A timeout would end the request too; the kind and the text show that size did.
  EXPECT_EQ(r.error().kind, ApiError::Kind::Unexpected);
  EXPECT_EQ(api::fmt_api_error(r.error()), "unexpected answer from the account server: the answer is larger than 4194304 bytes");
}

TEST(AccountRequests, BearerRequestRenewsOnceAfter401) {
  struct Case {
    const char* name;
    std::vector<FakeReply> me;
    int requests;
    bool ok;
  };
  const Json pair{{"access_token", jwt(3600, "new")}, {"refresh_token", "r2"}};
  const std::vector<Case> cases = {
      {"accepted at once", {FakeReply::json({{"ok", true}})}, 1, true},
      {"401 then accepted", {FakeReply::text("", 401), FakeReply::json({{"ok", true}})}, 2, true},
      {"401 twice", {FakeReply::text("", 401), FakeReply::text("", 401)}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    // The old token has an hour left, so the 401 and not its expiry sets off the renewal.
    w.sign_in_as("u1", "a@example.com", jwt(3600, "old"), "r1");
    w.server.on("GET", "/me", c.me);
    w.server.on("POST", "/auth/refresh", FakeReply::json(pair));
    // The lambda adds no Authorization header; the sending side does, so the repeat can carry the
    // renewed token.
    auto r = api::send_bearer(api::client_from_state(*w.ctx), [](const api::AccountClient& cl) { return net::Request::get(cl.url("/me")); });
    EXPECT_EQ(r.has_value(), c.ok);
    const auto seen = w.server.requests("GET", "/me");
    // Two requests after two 401 answers mean there is no third try. Asserted, because the lines
    // below index into the list.
    ASSERT_EQ(static_cast<int>(seen.size()), c.requests);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + jwt(3600, "old"));
    if (c.requests == 2) {
      EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + jwt(3600, "new"));
    }
    EXPECT_EQ(seen[0].header("User-Agent"), "Vorbellix/1.4.1");
  }
}

TEST(AccountRequests, LogoutSendsTheScope) {
  // A new world per round keeps the earlier logout out of the count.
  for (bool everywhere : {true, false}) {
    AccountWorld w;
    w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
    w.server.on("POST", "/auth/logout", FakeReply::text("", 204));
    ASSERT_TRUE(api::logout(api::client_from_state(*w.ctx), everywhere));
    const auto seen = w.server.requests("POST", "/auth/logout");
    ASSERT_EQ(seen.size(), 1u);
    // Compares the whole body, so an extra member fails as well.
    EXPECT_EQ(seen[0].json(), (Json{{"scope", everywhere ? "all" : "device"}}));
  }
}

}  // namespace
}  // namespace vorbellix::account::test
