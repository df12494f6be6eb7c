// The sync service client against the fake sync service on 127.0.0.1: error mapping, retries,
// queries, paging, push results, the wire readers and the key set.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "fakes/fake_sync_server.hpp"
#include "fakes/temp_home.hpp"
#include "secrets/store.hpp"
#include "sync/keychain.hpp"
#include "sync/transport.hpp"

namespace vorbellix::sync::transport {
namespace {

using testing::FakeReply;
using testing::FakeSyncServer;
using testing::sync_error_reply;
using K = SyncTransportError::Kind;
using std::chrono::nanoseconds;

// A transport on the fake with a fixed token, whose waits are recorded instead of slept.
struct Wire {
  // The server comes first among the members because the constructor needs its address, and it is
  // destroyed after the transport that points at it.
  FakeSyncServer sync;
  std::mutex m;
  std::vector<nanoseconds> waits;
  std::uint16_t random = 0x8000;  // a factor of exactly 1
  SyncTransport t;

  Wire() {
    // The token is put straight on the client, so these tests need no profile, stored session or
    // renewal.
    auto client = std::make_shared<account::api::AccountClient>(account::api::new_client(sync.url()));
    client->token = sync.token();
    t.client = fixed_client(client);
    // Both hooks capture this, which holds because the mutex member keeps a Wire from being copied
    // or moved. Storing the waits lets retry tests compare exact delays without spending the time.
    t.pacing.sleep = [this](nanoseconds d) {
      std::lock_guard<std::mutex> l(m);
      waits.push_back(d);
      return true;
    };
    // Reads the member at the time of the call, so a test may change the factor after
    // construction.
    t.pacing.random16 = [this]() -> std::optional<std::uint16_t> { return random; };
  }
  Json status_body() {
    return Json{{"enabled", true}, {"usage", {{"bytes_used", 1}, {"record_count", 1}}}, {"server_time", "2026-03-01T12:00:00Z"}};
  }
};

TEST(SyncTransportErrors, StatusAnswersMapToTheirVariantsAndTexts) {
  struct Case {
    FakeReply reply;
    K kind;
    std::string text;
  };
  auto with_header = [](FakeReply r, std::string name, std::string value) { return r.header(std::move(name), std::move(value)); };
  // Fallbacks covered by the table: without an error code in the body the status stands in for it,
  // hence "403 403"; details that are not an object are ignored; a missing key version reads as 0,
  // and so does 5000000000, which is above the 32-bit maximum of 4294967295; a 413 without
  // max_bytes reports 4194304. The last three replies have a success status but a body that is
  // empty, repeats a member or has a wrong type, and all count as unexpected.
  std::vector<Case> cases = {
      {FakeReply::text("forbidden", 403), K::Refused, "the sync server refused the request (403 403)"},
      {sync_error_reply(404, "not_found", "", Json{{"reason", "sync_off"}}), K::SyncOff, "sync is off for this account"},
      {sync_error_reply(404, "no_route", "", Json{{"reason", "elsewhere"}}), K::Refused,
       "the sync server refused the request (404 no_route)"},
      {sync_error_reply(404, "odd", "", Json::array({"reason", "sync_off"})), K::Refused,
       "the sync server refused the request (404 odd)"},
      {sync_error_reply(409, "conflict", "", Json{{"reason", "exists"}, {"key_version", 2}}), K::AlreadyOn,
       "sync is already on for this account (key version 2)"},
      {sync_error_reply(409, "conflict", "", Json{{"reason", "key_version"}}), K::KeyVersion,
       "the account's sync key is version 0"},
      {sync_error_reply(409, "conflict", "", Json{{"reason", "key_version"}, {"key_version", 5000000000ULL}}),
       K::KeyVersion, "the account's sync key is version 0"},
      {sync_error_reply(409, "conflict"), K::Refused, "the sync server refused the request (409 conflict)"},
      {sync_error_reply(410, "gone"), K::CursorExpired, "the sync cursor expired"},
      {sync_error_reply(413, "too_large"), K::TooLarge, "the push is too large (at most 4194304 bytes)"},
      {sync_error_reply(413, "too_large", "", Json{{"max_bytes", 1000}}), K::TooLarge,
       "the push is too large (at most 1000 bytes)"},
      {with_header(sync_error_reply(429, "slow"), "Retry-After", "30"), K::RateLimited, "rate limited"},
      {FakeReply::text("", 401), K::SignedOut, "this device is signed out"},
      {FakeReply::text("", 400), K::Refused, "the sync server refused the request (400 400)"},
      {FakeReply::text("", 204), K::Unexpected, ""},
      {FakeReply::text("{\"enabled\": true, \"enabled\": true}"), K::Unexpected, ""},
      {FakeReply::json(Json{{"enabled", "yes"}}), K::Unexpected, ""},
  };
  for (auto& c : cases) {
    // A new server for each case keeps the request count below at that case's own requests.
    Wire w;
    w.sync.script("GET", "/sync/status", c.reply);
    auto r = get_status(w.t);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    // An empty text marks a case whose exact detail is not pinned; its prefix is checked below
    // instead.
    if (!c.text.empty()) {
      EXPECT_EQ(error_message(r.error()), c.text);
    }
    if (c.kind == K::Unexpected) {
      EXPECT_TRUE(error_message(r.error()).starts_with("unexpected answer from the sync server: ")) << error_message(r.error());
    }
    // Even the 429 is sent once: the wait goes back to the caller in retry_after instead of being
    // slept through here.
    EXPECT_EQ(w.sync.requests("GET", "/sync/status").size(), 1u) << "not retried: " << c.text;
    if (c.kind == K::RateLimited) {
      EXPECT_EQ(r.error().retry_after, 30u);
    }
  }
}

TEST(SyncTransportErrors, DetailsNumbersAndRetryAfterForms) {
  Wire w;
  w.sync.script("GET", "/sync/status",
                sync_error_reply(410, "gone", "", Json{{"purged_before_seq", 900}, {"last_seq", 1234}}));
  auto r = get_status(w.t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().purged_before_seq, 900u);
  EXPECT_EQ(r.error().last_seq, 1234u);

  // A date, a negative number, a lone sign and a number beyond 64 bits give no wait, yet the error
  // stays a rate limit.
  for (std::string header : {"Wed, 21 Oct 2015 07:28:00 GMT", "-5", "+", "99999999999999999999999"}) {
    Wire v;
    v.sync.script("GET", "/sync/status", sync_error_reply(429, "slow").header("Retry-After", header));
    auto limited = get_status(v.t);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, K::RateLimited);
    EXPECT_EQ(limited.error().retry_after, std::nullopt) << header;
  }
  Wire plus;
  // A leading plus is accepted when digits follow it, unlike the lone sign above.
  plus.sync.script("GET", "/sync/status", sync_error_reply(429, "slow").header("Retry-After", "+7"));
  EXPECT_EQ(get_status(plus.t).error().retry_after, 7u);
}

TEST(SyncTransportErrors, AccountFailuresMapOneToOne) {
  using account::api::ApiError;
  EXPECT_EQ(map_api_error(ApiError::unreachable("refused")).kind, K::Request);
  EXPECT_EQ(error_message(map_api_error(ApiError::unreachable("refused"))), "sync request failed: refused");
  EXPECT_EQ(map_api_error(ApiError::signed_out()).kind, K::SignedOut);
  EXPECT_EQ(map_api_error(ApiError::keychain()).kind, K::Keychain);
  EXPECT_EQ(error_message(map_api_error(ApiError::unexpected("x"))), "unexpected answer from the sync server: x");
  EXPECT_EQ(error_message(SyncTransportError::with_status(K::ServerFailed, 502)), "the sync server failed (502)");
}

TEST(SyncTransportRetries, ServerFailuresAreTriedThreeTimesWithDoublingWaits) {
  Wire w;
  // Five failures are queued but three requests are made, so it is the client's own limit that
  // ends the tries.
  w.sync.fail_next("GET", "/sync/status", 500, 5);
  auto r = get_status(w.t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncTransportError::with_status(K::ServerFailed, 500));
  EXPECT_EQ(w.sync.requests("GET", "/sync/status").size(), 3u);
  // Three tries have two gaps between them: 1 s, then 2 s. There is no wait after the last
  // failure.
  EXPECT_EQ(w.waits, (std::vector<nanoseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));

  Wire ok;
  ok.random = 0;  // the smallest factor, one half
  // Two failures leave the third and last try to succeed. The waits of 1 s and 2 s are halved to
  // 500 ms and 1 s.
  ok.sync.fail_next("GET", "/sync/status", 503, 2);
  auto status = get_status(ok.t);
  ASSERT_TRUE(status) << error_message(status.error());
  EXPECT_EQ(ok.waits, (std::vector<nanoseconds>{std::chrono::milliseconds(500), std::chrono::seconds(1)}));
  EXPECT_TRUE(status->enabled == false);
}

TEST(SyncTransportErrors, AServiceClockAheadIsReportedAsIs) {
  Wire w;
  // The second argument shifts the service clock by 86,400,000 ms, which is one day.
  w.sync.set_clock(1'772'362'800'000, 86'400'000);
  auto status = get_status(w.t);
  ASSERT_TRUE(status) << error_message(status.error());
  // The shifted time comes through unchanged; it is neither corrected nor refused for being ahead.
  EXPECT_EQ(status->server_time_ms, 1'772'362'800'000 + 86'400'000);
}

TEST(SyncTransportRetries, BackoffIsCappedAndScaledIntoHalfToOneAndAHalf) {
  RetryPolicy p;
  // The base delay is 1 s doubled per attempt up to 8 s, so attempt 3 gives 8 s and attempt 10
  // gives 8 s instead of 1024 s. The random value scales it: 0 is a factor of 0.5, 0x8000 is 1,
  // and 0xFFFF falls just short of 1.5, so 2 s becomes slightly less than 3 s.
  EXPECT_EQ(backoff_delay(p, 0, 0x8000), std::chrono::seconds(1));
  EXPECT_EQ(backoff_delay(p, 3, 0x8000), std::chrono::seconds(8));
  EXPECT_EQ(backoff_delay(p, 10, 0x8000), std::chrono::seconds(8));
  EXPECT_EQ(backoff_delay(p, 0, 0), std::chrono::milliseconds(500));
  EXPECT_LT(backoff_delay(p, 1, 0xFFFF), std::chrono::seconds(3));
  EXPECT_GT(backoff_delay(p, 1, 0xFFFF), std::chrono::milliseconds(2999));
  // Without a random value the factor is 1, so the delay is still usable.
  EXPECT_EQ(backoff_delay(p, 1, std::nullopt), std::chrono::seconds(2));
}

TEST(SyncTransportRetries, AnUnreachableServiceIsARequestFailureAfterThreeTries) {
  Wire w;
  // A copy of the client keeps the token but can be given another base address.
  auto client = std::make_shared<account::api::AccountClient>(*w.t.client());
  {
    FakeSyncServer gone;
    // The server lives just for this block. After it the address is well formed, but nothing
    // listens there.
    client->base = gone.url();
  }
  w.t.client = fixed_client(client);
  auto r = get_status(w.t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Request);
  // Two waits mean three tries: a failed connection is retried like a server failure.
  EXPECT_EQ(w.waits.size(), 2u);
  EXPECT_TRUE(error_message(r.error()).starts_with("sync request failed: ")) << error_message(r.error());
}

// A signed-in profile with a real session, so that a refused token is renewed through /auth/refresh.
struct Session {
  testing::TempHome home;
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<account::Runtime> ctx;

  Session() {
    // The folder must exist and be set as the profile data folder before the running profile is
    // resolved below.
    const auto dir = home.app_dir() / "profiles" / "local";
    std::filesystem::create_directories(dir);
    core::paths::set_profile_data_dir(dir);
    // This time lies in 2025, well before the expiry in 2100 carried by the test tokens. A renewal
    // is therefore caused by the service's refusal, not by the clock.
    clock->set_ms(1'741'600'000'000);
    ctx = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store, clock);
  }
  ~Session() {
    // Background tasks are stopped while the runtime, store and clock still exist, since members
    // are destroyed after this body.
    ctx->tasks.stop_all();
    // The folder setting is global to the process; left in place it would point later tests into a
    // temporary home that is gone.
    core::paths::set_profile_data_dir(std::nullopt);
  }
  // The claims are the same for each token, so the tag is what tells an old token from a new one.
  static std::string jwt(const std::string& tag) {
    // {"alg":"none"} . {"exp":4102444800} (2100) . tag
    return "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9." + tag;
  }
  // The JSON is joined by hand without escaping, so neither token may contain a quote or a
  // backslash.
  void save(const std::string& access, const std::string& refresh) {
    (void)store->write("com.brindlet.vorbellix", "account",
                       R"({"access":")" + access + R"(","refresh":")" + refresh + R"("})");
  }
};

TEST(SyncTransportSession, ARefusedTokenIsRenewedOnceAndTheRequestSentAgain) {
  Session s;
  Wire w;
  auto client = std::make_shared<account::api::AccountClient>(account::api::new_client(w.sync.url()));
  // The client gets a raw pointer, so the runtime must outlive it. Declaring the session before
  // the wire ensures this, as locals are destroyed in reverse order.
  client->runtime = s.ctx.get();
  w.t.client = fixed_client(client);
  s.save(Session::jwt("old"), "r1");
  // The service now accepts just the new token while the store holds the old one, so the first
  // request is bound to be refused.
  w.sync.set_token(Session::jwt("new"));
  w.sync.http().on("POST", "/auth/refresh",
                   FakeReply::json(Json{{"access_token", Session::jwt("new")}, {"refresh_token", "r2"}}));
  auto r = get_status(w.t);
  ASSERT_TRUE(r) << error_message(r.error());
  const auto sent = w.sync.requests("GET", "/sync/status");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + Session::jwt("old"));
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + Session::jwt("new"));

  // Refused again after the renewal: signed out, with no third send.
  w.sync.set_token("nobody's");
  auto again = get_status(w.t);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, K::SignedOut);
  // The second call adds two requests to the earlier two: one with the current token and one after
  // the renewal.
  EXPECT_EQ(w.sync.requests("GET", "/sync/status").size(), 4u);
}

TEST(SyncPull, QueriesCarryTheHorizonOnlyWhenGivenAndCapTheLimit) {
  // Horizon 0 and no horizon are different requests: 0 is sent, nullopt leaves the parameter out.
  // The limit is cut to 500, and the comma between kinds is percent-encoded as %2C.
  EXPECT_EQ(pull_query(0, 500, std::nullopt, {}), "after=0&limit=500");
  EXPECT_EQ(pull_query(1234, 500, 900, {}), "after=1234&limit=500&horizon=900");
  EXPECT_EQ(pull_query(7, 2000, 0, {}), "after=7&limit=500&horizon=0");
  EXPECT_EQ(pull_query(7, 10, std::nullopt, {"dictation", "note"}), "after=7&limit=10&kinds=dictation%2Cnote");

  Wire w;
  w.sync.set_enabled(true);
  // The cap also holds for requests really sent: 9999 becomes 500 here, and the manifest's 100000
  // becomes 5000.
  ASSERT_TRUE(pull_page(w.t, 0, 9999, std::nullopt, {}));
  ASSERT_TRUE(pull_page(w.t, 0, 500, 0, {}));
  ASSERT_TRUE(get_manifest(w.t, 100000));
  const auto pulls = w.sync.requests("GET", "/sync/pull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].query, "after=0&limit=500");
  EXPECT_EQ(pulls[1].query, "after=0&limit=500&horizon=0");
  EXPECT_EQ(w.sync.requests("GET", "/sync/manifest").at(0).query, "after=0&limit=5000");
}

Json wire_record(std::string id, std::uint64_t seq) {
  // There is no size member, so the readers have to fall back to 0. The nonce is 16 base64
  // characters, which decode to 12 zero bytes.
  return Json{{"record_id", id}, {"kind", "note"}, {"hlc", "0001772362800000-0000-0000000a"}, {"deleted", false},
              {"key_version", 1}, {"seq", seq}, {"nonce", "AAAAAAAAAAAAAAAA"}, {"ciphertext", "AAAA"}};
}

TEST(SyncPull, PagesReadWithTheirDefaultsAndRefuseMissingOrBadMembers) {
  Wire w;
  // Usage and purged_before_seq are left out to test their defaults; the loop below removes the
  // members that have none.
  const Json base{{"records", Json::array({wire_record("a", 3)})}, {"has_more", false}, {"next_after", 3},
                  {"server_time", "2026-03-01T12:00:00.123456+01:00"}};
  w.sync.script("GET", "/sync/pull", FakeReply::json(base));
  auto page = pull_page(w.t, 0, 500, std::nullopt, {});
  ASSERT_TRUE(page) << error_message(page.error());
  EXPECT_EQ(page->usage, std::nullopt);
  EXPECT_EQ(page->purged_before_seq, 0u);
  EXPECT_EQ(page->records.at(0).size, 0u);
  auto converted = convert_page(*page);
  ASSERT_TRUE(converted);
  // 12:00 at +01:00 is 11:00 UTC, and the microseconds .123456 are cut to 123 ms.
  EXPECT_EQ(converted->server_time_ms, 1'772'362'800'123);
  EXPECT_EQ(converted->records.at(0).nonce, Bytes(12, 0));

  Json null_usage = base;
  // An explicit null counts as absent, not as a value of the wrong type.
  null_usage["usage"] = nullptr;
  w.sync.script("GET", "/sync/pull", FakeReply::json(null_usage));
  ASSERT_TRUE(pull_page(w.t, 0, 500, std::nullopt, {}));

  for (const char* member : {"next_after", "server_time", "has_more", "records"}) {
    Json broken = base;
    broken.erase(member);
    w.sync.script("GET", "/sync/pull", FakeReply::json(broken));
    auto r = pull_page(w.t, 0, 500, std::nullopt, {});
    ASSERT_FALSE(r) << member;
    EXPECT_EQ(r.error().kind, K::Unexpected);
  }
  Json no_seq = base;
  // One unreadable record fails the whole page, so a caller cannot move its cursor past a record
  // it never saw.
  no_seq["records"][0].erase("seq");
  w.sync.script("GET", "/sync/pull", FakeReply::json(no_seq));
  EXPECT_FALSE(pull_page(w.t, 0, 500, std::nullopt, {}));

  Json yesterday = base;
  yesterday["server_time"] = "yesterday";
  w.sync.script("GET", "/sync/pull", FakeReply::json(yesterday));
  auto read = pull_page(w.t, 0, 500, std::nullopt, {});
  // Reading the page keeps server_time as plain text; the time is parsed in convert_page, so a bad
  // one surfaces there.
  ASSERT_TRUE(read);
  auto bad = convert_page(*read);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_message(bad.error()), "unexpected answer from the sync server: server_time yesterday");
}

TEST(SyncPull, AnExpiredCursorCarriesTheServiceHorizon) {
  Wire w;
  w.sync.set_enabled(true);
  // The 0 passed as seq is a placeholder: the fake numbers the records itself, from 1 to 10.
  for (int i = 0; i < 10; ++i) w.sync.add_record(wire_record("r" + std::to_string(i), 0));
  w.sync.purge_before(6);
  // Cursor 2 with horizon 0 lies behind the purge point 6, so changes may have been missed and the
  // service refuses.
  auto r = pull_page(w.t, 2, 500, 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::CursorExpired);
  EXPECT_EQ(r.error().purged_before_seq, 6u);
  EXPECT_EQ(r.error().last_seq, 10u);
  // A pull from 0 without a horizon is a fresh start and is not refused. It returns records 6, 7
  // and 8, so the next position is 8 and two records remain.
  auto fresh = pull_page(w.t, 0, 3, std::nullopt, {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->records.size(), 3u);
  EXPECT_TRUE(fresh->has_more);
  EXPECT_EQ(fresh->next_after, 8u);
}

TEST(SyncManifest, WalksEveryPageAndLowerCasesIds) {
  Wire w;
  w.sync.set_enabled(true);
  for (int i = 0; i < 5; ++i) w.sync.add_record(wire_record("ABC-" + std::to_string(i), 0));
  // Five records at two per page take three requests, starting after 0, 2 and 4.
  auto all = get_manifest(w.t, 2);
  ASSERT_TRUE(all) << error_message(all.error());
  ASSERT_EQ(all->size(), 5u);
  // Ids were added in upper case; lower-casing them lets them be compared with ids in that form.
  EXPECT_EQ(all->at(0).record_id, "abc-0");
  EXPECT_EQ(all->at(4).seq, 5u);
  const auto pages = w.sync.requests("GET", "/sync/manifest");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[1].query, "after=2&limit=2");
  EXPECT_EQ(pages[2].query, "after=4&limit=2");
}

TEST(SyncManifest, AWalkThatCannotFinishFailsInsteadOfGivingAPartialList) {
  const Json entry{{"record_id", "x"}, {"kind", "note"}, {"hlc", "h"}, {"deleted", false}, {"seq", 1}};
  struct Case {
    std::string name;
    std::vector<Json> pages;
    std::size_t requests;
  };
  // While more pages follow, a page must have entries and must move the position forward, starting
  // from 0. Otherwise the walk could loop forever or skip entries. The request counts show that it
  // stops at the offending page: a repeated 5 or a step from 5 back to 3 is seen on the second
  // page, while position 0 is caught on the first.
  const std::vector<Case> cases = {
      {"a page without entries that says more follow",
       {Json{{"records", Json::array()}, {"has_more", true}, {"next_after", 5}}}, 1},
      {"a repeated position",
       {Json{{"records", {entry}}, {"has_more", true}, {"next_after", 5}},
        Json{{"records", {entry}}, {"has_more", true}, {"next_after", 5}}},
       2},
      {"a position moved back",
       {Json{{"records", {entry}}, {"has_more", true}, {"next_after", 5}},
        Json{{"records", {entry}}, {"has_more", true}, {"next_after", 3}}},
       2},
      {"a first page at position 0", {Json{{"records", {entry}}, {"has_more", true}, {"next_after", 0}}}, 1},
  };
  for (const Case& c : cases) {
    Wire w;
    for (const Json& p : c.pages) w.sync.script("GET", "/sync/manifest", FakeReply::json(p));
    auto r = get_manifest(w.t, 100);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, K::Unexpected) << c.name;
    EXPECT_EQ(w.sync.requests("GET", "/sync/manifest").size(), c.requests) << c.name;
  }
  // An entry that lacks one of these members fails the walk; it is not dropped from the list.
  for (const char* member : {"seq", "deleted", "hlc"}) {
    Wire w;
    Json bad = entry;
    bad.erase(member);
    w.sync.script("GET", "/sync/manifest", FakeReply::json(Json{{"records", {bad}}, {"has_more", false}, {"next_after", 1}}));
    EXPECT_FALSE(get_manifest(w.t, 100)) << member;
  }
  Wire failing;
  failing.sync.script("GET", "/sync/manifest", FakeReply::json(Json{{"records", {entry}}, {"has_more", true}, {"next_after", 1}}));
  // A refusal during the walk is returned with its own kind instead of being turned into a short
  // list.
  failing.sync.fail_next("GET", "/sync/manifest", 403, 1);
  auto r = get_manifest(failing.t, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Refused);
}

TEST(SyncPush, ResultsOfEveryKindAndTheBodyAsSent) {
  Wire w;
  w.sync.set_enabled(true);
  const Json current = wire_record("b", 9);
  // The six results cover the three known statuses in full, then an accepted entry without seq, a
  // stale one without the current record, and an unknown status. The last three become
  // Unrecognised without failing the reply.
  const Json answer{{"results",
                     {Json{{"record_id", "a"}, {"status", "accepted"}, {"seq", 12}},
                      Json{{"record_id", "b"}, {"status", "stale"}, {"current", current}},
                      Json{{"record_id", "c"}, {"status", "invalid"}},
                      Json{{"record_id", "d"}, {"status", "accepted"}},
                      Json{{"record_id", "e"}, {"status", "stale"}},
                      Json{{"record_id", "f"}, {"status", "later"}}}},
                    {"usage", {{"bytes_used", 10}, {"record_count", 2}}},
                    {"server_time", "1970-01-01T00:00:01Z"}};
  w.sync.script("POST", "/sync/push", FakeReply::json(answer));
  // The ciphertext bytes FB FF would be "+/8=" in standard base64. The expected "-_8" below pins
  // the URL-safe alphabet without padding.
  OutgoingRecord tomb{"a", "note", "h", {1, 2, 3}, {0xFB, 0xFF}, 1, true};
  auto reply = push_records(w.t, {tomb});
  ASSERT_TRUE(reply) << error_message(reply.error());
  using PK = PushOutcome::Kind;
  std::vector<PK> kinds;
  for (const auto& [id, o] : reply->results) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<PK>{PK::Accepted, PK::Stale, PK::Invalid, PK::Unrecognised, PK::Unrecognised,
                                    PK::Unrecognised}));
  EXPECT_EQ(reply->results[0].second.seq, 12u);
  EXPECT_EQ(reply->results[1].second.current.seq, 9u);
  // A missing reason reads as empty text and does not make the entry unrecognised.
  EXPECT_EQ(reply->results[2].second.reason, "");
  EXPECT_EQ(reply->usage.bytes_limit, std::nullopt);
  EXPECT_EQ(reply->server_time_ms, 1000);
  const Json sent = w.sync.requests("POST", "/sync/push").at(0).json();
  EXPECT_EQ(sent, (Json{{"records",
                         {Json{{"record_id", "a"}, {"kind", "note"}, {"hlc", "h"}, {"deleted", true},
                               {"key_version", 1}, {"nonce", "AQID"}, {"ciphertext", "-_8"}}}}}));

  auto empty = push_records(w.t, {});
  ASSERT_TRUE(empty) << error_message(empty.error());
  EXPECT_TRUE(empty->results.empty());
  // Pushing nothing still sends a request, and the list must be an empty array rather than null.
  EXPECT_EQ(w.sync.requests("POST", "/sync/push").at(1).body, R"({"records":[]})");

  // Unlike a pulled page, a push reply has its time parsed at once, so a bad time fails the push
  // call itself.
  Json late = answer;
  late["server_time"] = "noon";
  w.sync.script("POST", "/sync/push", FakeReply::json(late));
  auto r = push_records(w.t, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_message(r.error()), "unexpected answer from the sync server: server_time noon");

  Json one_bad = answer;
  // A status that is missing altogether fails the whole reply, whereas an unknown one affects just
  // its own entry.
  one_bad["results"][3].erase("status");
  w.sync.script("POST", "/sync/push", FakeReply::json(one_bad));
  EXPECT_EQ(push_records(w.t, {}).error().kind, K::Unexpected);
  w.sync.script("POST", "/sync/push", FakeReply::text("", 204));
  EXPECT_EQ(push_records(w.t, {}).error().kind, K::Unexpected);
}

TEST(SyncPush, TheFakeServiceAcceptsStalesAndRefusesOversizedPushes) {
  Wire w;
  w.sync.set_enabled(true);
  OutgoingRecord r{"id-1", "note", "0001772362800000-0000-00000001", {1}, {2}, 1, false};
  auto first = push_records(w.t, {r});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->results.at(0).second.kind, PushOutcome::Kind::Accepted);
  // The same record with the same hlc is not newer than the stored one, so it is stale and the
  // stored copy comes back with the answer.
  auto again = push_records(w.t, {r});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->results.at(0).second.kind, PushOutcome::Kind::Stale);
  EXPECT_EQ(again->results.at(0).second.current.nonce, Bytes{1});
  // The 10 in the message below is the limit given by the service, not the client's default of
  // 4194304.
  w.sync.set_max_push_bytes(10);
  auto big = push_records(w.t, {r});
  ASSERT_FALSE(big);
  EXPECT_EQ(error_message(big.error()), "the push is too large (at most 10 bytes)");
}

// As the service's text arrives: a number read from text is unsigned when it is not negative.
Json as_received(const Json& v) { return Json::parse(v.dump()); }

TEST(SyncWire, RecordsBytesUsageStatusAndTimes) {
  Json rec = as_received(wire_record("a", 1));
  auto read = read_wire_record(rec);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size, 0u);
  // Trailing padding is dropped even where none belongs: the four characters left decode to three
  // zero bytes.
  rec["nonce"] = "AAAA==";
  EXPECT_EQ(remote_record(*read_wire_record(rec)).nonce, Bytes(3, 0));
  // The plus sign belongs to the standard alphabet, not the URL-safe one. Undecodable text gives
  // empty bytes while the record itself stays readable.
  rec["nonce"] = "AA+A";
  EXPECT_EQ(remote_record(*read_wire_record(rec)).nonce, Bytes{});
  rec["nonce"] = "AB";  // unused bits set
  EXPECT_EQ(remote_record(*read_wire_record(rec)).nonce, Bytes{});
  // An absent nonce and a null ciphertext are both read as empty, which is the same result as
  // undecodable text.
  rec.erase("nonce");
  rec["ciphertext"] = nullptr;
  const auto bare = remote_record(*read_wire_record(rec));
  EXPECT_TRUE(bare.nonce.empty() && bare.ciphertext.empty());
  // The sequence number is strict where the byte fields are lenient: neither a string nor a
  // negative number is accepted.
  rec["seq"] = "1";
  EXPECT_FALSE(read_wire_record(rec));
  rec["seq"] = -1;
  EXPECT_FALSE(read_wire_record(as_received(rec)));

  EXPECT_EQ(read_usage(as_received(Json{{"bytes_used", 1}, {"record_count", 2}}))->bytes_limit, std::nullopt);
  // The time here is just "x": reading a status does not check it, and parsing is a separate step.
  // A missing enabled member, tested below, does fail the read.
  auto status = read_status(
      as_received(Json{{"enabled", false}, {"usage", {{"bytes_used", 1}, {"record_count", 2}}}, {"server_time", "x"}}));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->key_backups.empty());
  EXPECT_EQ(status->purged_before_seq, 0u);
  EXPECT_EQ(status->last_seq, 0u);
  EXPECT_FALSE(read_status(as_received(Json{{"usage", {{"bytes_used", 1}, {"record_count", 2}}}, {"server_time", "x"}})));

  EXPECT_EQ(parse_server_time("2026-03-01T12:00:00.123456+01:00"), 1'772'362'800'123);
  EXPECT_EQ(parse_server_time("1970-01-01T00:00:00Z"), 0);
  // Refused are free text, a time before 1970 and a time without an offset, whose instant would be
  // ambiguous. The message quotes the text as received.
  for (const char* bad : {"yesterday", "1969-12-31T23:59:59.999Z", "2026-03-01T12:00:00"}) {
    auto r = parse_server_time(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(error_message(r.error()), std::string("unexpected answer from the sync server: server_time ") + bad);
  }
}

Json backup(std::string slot, std::string alg = "argon2id") {
  return Json{{"slot", slot},
              {"key_version", 1},
              {"kdf", {{"alg", alg}, {"m_kib", 64}, {"t", 1}, {"p", 1}, {"salt", "AAAAAAAAAAAAAAAAAAAAAA=="}}},
              {"nonce", "AAAAAAAAAAAAAAAA"},
              {"wrapped_key", "AAAA"}};
}

TEST(SyncKeys, KeySetsConvertKeepingOnlyCopiesThisVersionOpens) {
  Wire w;
  // Three copies go in and two come out: slot names are matched by exact case, so "Recovery" is
  // dropped without an error.
  w.sync.set_key_set(Json{{"backups", {backup("passphrase"), backup("recovery"), backup("Recovery")}}, {"key_version", 3}});
  auto keys = get_keys(w.t);
  ASSERT_TRUE(keys) << error_message(keys.error());
  ASSERT_EQ(keys->backups.size(), 2u);
  EXPECT_EQ(keys->key_version, 3u);
  EXPECT_EQ(keys->backups[0].slot, vorbellix_sync::Slot::Passphrase);
  EXPECT_EQ(keys->backups[1].slot, vorbellix_sync::Slot::Recovery);
  EXPECT_EQ(keys->backups[0].kdf.salt, Bytes(16, 0));
  // The same salt goes back out as 22 characters without padding, so the written form can differ
  // from the one received.
  EXPECT_EQ(backup_to_wire(keys->backups[0])["kdf"]["salt"], "AAAAAAAAAAAAAAAAAAAAAA");

  WireKeySet odd;
  odd.key_version = 4;
  // The algorithm name must match exactly, so a near variant and an upper-case spelling are both
  // dropped.
  for (const char* alg : {"argon2i", "ARGON2ID"}) {
    WireBackup b;
    b.slot = "passphrase";
    b.kdf.alg = alg;
    odd.backups.push_back(b);
  }
  const auto none = key_backups_from_wire(odd);
  EXPECT_TRUE(none.backups.empty());
  // The version survives even when no copy can be used, so a caller can still see which key the
  // account is on.
  EXPECT_EQ(none.key_version, 4u);

  Json plus = backup("passphrase");
  // With a plus sign the nonce does not decode. The copy is kept with an empty nonce, and the
  // failure appears when unwrapping is tried.
  plus["nonce"] = "AAAAAAAA+AAAAAAA";
  Wire v;
  v.sync.set_key_set(Json{{"backups", {plus}}, {"key_version", 1}});
  auto with_plus = get_keys(v.t);
  ASSERT_TRUE(with_plus);
  EXPECT_TRUE(with_plus->backups.at(0).nonce.empty());
  EXPECT_FALSE(vorbellix_sync::unwrap_master_key(with_plus->backups[0], "passphrase!", vorbellix_sync::Slot::Passphrase));

  Json no_nonce = backup("passphrase");
  // An absent nonce is treated more strictly than an undecodable one: it fails the whole set,
  // including the good recovery copy.
  no_nonce.erase("nonce");
  Wire u;
  u.sync.set_key_set(Json{{"backups", {backup("recovery"), no_nonce}}, {"key_version", 1}});
  EXPECT_EQ(get_keys(u.t).error().kind, K::Unexpected);
  // No key set was put on this server, so asking for one reports that sync is off.
  Wire off;
  EXPECT_EQ(get_keys(off.t).error().kind, K::SyncOff);
}

TEST(SyncKeys, PuttingAKeySetCreatesItOnceThenAnswersAlreadyOn) {
  Wire w;
  vorbellix_sync::WrappedKey k;
  k.kdf.salt = Bytes(16, 7);
  k.nonce = Bytes(12, 1);
  k.wrapped = Bytes(48, 2);
  k.slot = vorbellix_sync::Slot::Recovery;
  ASSERT_TRUE(put_keys(w.t, 1, {k}));
  // The body is read back from the server's log to check the wire names, and that the request asks
  // to create the set.
  const Json body = w.sync.requests("PUT", "/sync/keys").at(0).json();
  EXPECT_EQ(body["create"], true);
  EXPECT_EQ(body["key_version"], 1);
  EXPECT_EQ(body["backups"][0]["slot"], "recovery");
  EXPECT_EQ(body["backups"][0]["kdf"]["alg"], "argon2id");
  auto back = get_keys(w.t);
  ASSERT_TRUE(back);
  // What was put is read back whole, so encoding and decoding agree on the bytes, the slot and the
  // parameters.
  EXPECT_EQ(back->backups, std::vector<vorbellix_sync::WrappedKey>{k});
  // Even an identical set is refused the second time, so a put cannot silently replace existing
  // keys. The error carries the version already in place.
  auto second = put_keys(w.t, 1, {k});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SyncTransportError::with_key_version(K::AlreadyOn, 1));
  // An answer with a version but no backups is not taken as a confirmation.
  w.sync.script("PUT", "/sync/keys", FakeReply::json(Json{{"key_version", 1}}));
  EXPECT_EQ(put_keys(w.t, 1, {k}).error().kind, K::Unexpected);
}

TEST(SyncKeys, TheMasterKeyRecordIsCompactAndOrdered) {
  keychain::MasterKeyRecord r{"user-1", 2, {}};
  r.key.fill(0xAB);
  const std::string text = keychain::master_key_record_text(r);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"user_id":"user-1","key_version":2,"key":")")) << text;
  // The 32 key bytes are 256 bits; at 6 bits per character that takes 43 characters without
  // padding.
  EXPECT_EQ(Json::parse(text)["key"].get<std::string>().size(), 43u);
  EXPECT_EQ(keychain::parse_master_key_record(text), r);
  // "AAAA" is valid base64 but decodes to just three bytes, so the length check refuses it.
  EXPECT_EQ(keychain::parse_master_key_record(R"({"user_id":"u","key_version":1,"key":"AAAA"})"), std::nullopt);
  EXPECT_EQ(keychain::parse_master_key_record(R"({"user_id":"u","user_id":"v","key_version":1,"key":"AAAA"})"),
            std::nullopt);

  Session s;
  ASSERT_TRUE(keychain::store_master_key(*s.ctx, "user-1", r.key, 2));
  auto stored = s.store->read("com.brindlet.vorbellix", "sync.master_key");
  ASSERT_TRUE(stored && *stored);
  // Compares the raw stored text, so the member order and compact form are pinned for the stored
  // item as well.
  EXPECT_EQ(**stored, text);
}

}  // namespace
}  // namespace vorbellix::sync::transport
