/*
 * Runs the Google connection from sign-in to disconnect against a local server, a scripted browser
 * and an in-memory secret store. Connecting opens the sign-in page, trades the returned code for
 * tokens, asks for the primary calendar to learn the account's name, stores the tokens and fills
 * the account's cache. Refreshing trades the stored token when no usable access token is held,
 * then reads events by sync token or in full. The server's handlers read the fixture's members
 * when a request comes in, so a test changes an answer by assigning a member, without registering
 * the handler again.
 */
#include "calendar/google.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "connection_fixture.hpp"

namespace vorbellix::calendar::google {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;
using nlohmann::json;

using calendar_testing::ScriptedBrowser;
using calendar_testing::form_of;

// Returns JSON text, not an object, because the callers paste it into a larger literal before
// parsing.
std::string event_item(const std::string& id, const std::string& start, const std::string& end) {
  return json{{"id", id}, {"summary", "Meeting " + id}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}}
      .dump();
}

class GoogleConnection : public calendar_testing::ConnectionTest {
 protected:
  // The base fixture goes first because the context is filled from its members. The clients are
  // built from the finished context, so a test that changes the context afterwards builds new
  // ones.
  void SetUp() override {
    ConnectionTest::SetUp();
    ctx.secrets = store;
    ctx.endpoints = endpoints_at(server.url());
    ctx.builtin = Client{"builtin-id", "builtin-secret"};
    ctx.opener = browser;
    ctx.redirect_wait = std::chrono::seconds(10);
    clients = clients_with(ctx, {});
    // A hidden calendar is named by provider, account and calendar id, so this entry works only
    // for the account acct@x.
    held.notetaker.hidden_calendars = {"google:acct@x:hidden@x"};
    script_google();
  }

  // Google as the tests need it: every request checked for the bytes that matter.
  void script_google() {
    // One address serves both trades, and grant_type tells them apart. The client's secret travels
    // in the form, so an Authorization header would be wrong here.
    server.on("POST", "/token", [this](const RecordedRequest& r) {
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_FALSE(r.header("Authorization").has_value());
      const auto form = form_of(r.body);
      if (form.at("grant_type") == "authorization_code") {
        EXPECT_EQ(r.body.substr(0, r.body.find('=')), "code");
        EXPECT_EQ(form.at("code"), browser->code);
        EXPECT_EQ(form.at("code_verifier").size(), 43u);
        // Only the start is compared, since the listener's port can differ from run to run.
        EXPECT_EQ(form.at("redirect_uri").rfind("http://127.0.0.1:", 0), 0u);
        return FakeReply::json(exchange_answer, exchange_status);
      }
      EXPECT_EQ(r.body.substr(0, r.body.find('=')), "refresh_token");
      // This access token differs from the connect-access of a sign-in, so the Authorization
      // header of a later request shows which trade it came from.
      return FakeReply::json({{"access_token", "fresh-access"}, {"expires_in", 3600}, {"refresh_token", "ignored"}});
    });
    server.on("POST", "/revoke", FakeReply::text("", 200));
    server.on("GET", "/calendar/v3/calendars/primary", [this](const RecordedRequest& r) {
      // Only a sign-in asks for the primary calendar, so the token has to be the one just received
      // for the code.
      EXPECT_EQ(r.header("Authorization"), "Bearer connect-access");
      return FakeReply::json({{"id", primary_id}});
    });
    server.on("GET", "/calendar/v3/users/me/calendarList", [this](const RecordedRequest&) {
      return FakeReply::json(calendar_list);
    });
    server.on("GET", "/calendar/v3/colors", FakeReply::json({{"event", {{"5", {{"background", "#fbd75b"}}}}}}));
    server.on("GET", "/calendar/v3/calendars/acct@x/events", [this](const RecordedRequest& r) {
      EXPECT_EQ(r.param("singleEvents"), "true");
      EXPECT_EQ(r.param("maxResults"), "2500");
      return events_answer(r);
    });
  }

  // Answers in two pages. The first carries a sync token next to its page token, and that one must
  // be thrown away: only the last page's sync-1 covers the whole read. The space in the page token
  // shows whether it is escaped when it is sent back.
  std::function<FakeReply(const RecordedRequest&)> events_answer = [](const RecordedRequest& r) {
    if (!r.param("pageToken"))
      return FakeReply::json(json::parse(R"({"items":[)" +
                                         event_item("e1", "2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z") +
                                         R"(],"nextPageToken":"p 2","nextSyncToken":"dropped"})"));
    return FakeReply::json(json::parse(R"({"items":[)" + event_item("e2", "2025-03-02T10:00:00Z", "2025-03-02T11:00:00Z") +
                                       R"(],"nextSyncToken":"sync-1"})"));
  };

  Provider& google() { return clients->google; }
  std::size_t event_count(const std::string& account) { return events_of(google().accounts, account); }

  Context ctx;
  std::unique_ptr<Clients> clients;
  std::string primary_id = "acct@x";
  // The three entries differ in how far they get: acct@x is listed and read, hidden@x is listed
  // but not read while it is hidden, and busy@x is not listed at all.
  json calendar_list = {{"items",
                         {{{"id", "acct@x"}, {"summary", "Me"}, {"summaryOverride", ""}, {"accessRole", "owner"},
                           {"backgroundColor", "#123456"}},
                          {{"id", "busy@x"}, {"summary", "Busy"}, {"accessRole", "freeBusyReader"}},
                          {{"id", "hidden@x"}, {"summary", "Hidden"}, {"accessRole", "reader"}}}}};
};

TEST_F(GoogleConnection, ConnectingWithAnOwnClientSignsInStoresTokensAndReadsTheCalendars) {
  held.notetaker.google_calendars = {};
  // The spaces around both values must be trimmed before they are used in the address, the token
  // request, the settings or the secret store.
  auto answer = connect_command(*clients, svc, std::string("  own-id "), std::string(" own-secret "));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->notetaker.google_calendars, (std::vector<std::string>{"acct@x"}));
  EXPECT_EQ(answer->notetaker.gmail_client_id, "own-id");
  // The refresh token and the id of the client that obtained it are kept for each account, while
  // the own client's secret is a single entry shared by all accounts.
  EXPECT_EQ(stored("google.calendar.acct@x"), "refresh-1");
  EXPECT_EQ(stored("google.calendar.acct@x.client"), "own-id");
  EXPECT_EQ(stored("gmail.client_secret"), "own-secret");

  ASSERT_EQ(browser->opened.size(), 1u);
  const std::string& url = browser->opened[0];
  // The comparison stops just before the port, which is not known in advance.
  EXPECT_EQ(url.rfind(server.url("/o/oauth2/v2/auth?client_id=own-id&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), 0), 0u);
  // The challenge is new for each sign-in, so the check ends where its value begins and picks up
  // again after it.
  EXPECT_NE(url.find("&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.readonly"
                     "&code_challenge="),
            std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=S256&access_type=offline&prompt=consent&state="), std::string::npos);
  EXPECT_EQ(browser->statuses, (std::vector<int>{404, 200}));

  const auto exchange = form_of(server.requests("POST", "/token").at(0).body);
  EXPECT_EQ(exchange.at("client_secret"), "own-secret");
  // The sign-in's own access token serves the first refresh: no refresh-token trade.
  EXPECT_EQ(server.requests("POST", "/token").size(), 1u);
  for (const auto& r : server.requests("GET", "/calendar/v3/calendars/acct@x/events"))
    EXPECT_EQ(r.header("Authorization"), "Bearer connect-access");

  const auto cache = delta::take_account(google().accounts, "acct@x");
  ASSERT_EQ(cache.sources.size(), 2u);  // the free/busy calendar is left out
  EXPECT_EQ(cache.sources[0].id, "google:acct@x:acct@x");
  // The empty summaryOverride wins over the summary "Me": an override counts once it is present,
  // even with nothing in it.
  EXPECT_EQ(cache.sources[0].title, "");
  EXPECT_EQ(cache.sources[0].color, "#123456");
  EXPECT_EQ(cache.event_colors.at("5"), "#fbd75b");
  // The hidden calendar is among the two sources, so it can be shown and unhidden, but no events
  // were read for it.
  EXPECT_FALSE(cache.deltas.contains("hidden@x"));
  EXPECT_EQ(cache.deltas.at("acct@x").cursor, "sync-1");
  EXPECT_EQ(event_count("acct@x"), 2u);
  const auto pages = server.requests("GET", "/calendar/v3/calendars/acct@x/events");
  ASSERT_EQ(pages.size(), 2u);
  // The window runs from 21:00Z on 27 February to 09:00Z on 10 March, 252 hours. The second page
  // must repeat this query unchanged and only add the token.
  EXPECT_EQ(pages[0].query, "singleEvents=true&maxResults=2500&timeMin=2025-02-27T21%3A00%3A00%2B00%3A00"
                            "&timeMax=2025-03-10T09%3A00%3A00%2B00%3A00");
  EXPECT_EQ(pages[1].query, pages[0].query + "&pageToken=p%202");
}

TEST_F(GoogleConnection, ChoosingTheClient) {
  EXPECT_EQ(connect_command(*clients, svc, std::nullopt, std::string("s")).error().empty(), false);
  Context bare = ctx;
  bare.builtin.reset();
  // A blank id counts as no id, which leaves the built-in client, and this context has none.
  EXPECT_EQ(connect_command(*clients_with(bare, {}), svc, std::string("  "), std::string("s")).error(),
            "this build has no Google client of its own; give yours");
  // An own id without a secret would do if one were already stored; at this point the store has
  // none.
  EXPECT_EQ(connect_command(*clients, svc, std::string("own-id"), std::nullopt).error(),
            "the client secret is needed the first time");
  EXPECT_TRUE(browser->opened.empty() || browser->opened.size() == 1u);

  // The built-in id given outright takes the built-in secret and writes no own client.
  held.notetaker.gmail_client_id = "kept";
  auto answer = connect_command(*clients, svc, std::string("builtin-id"), std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->notetaker.gmail_client_id, "kept");
  EXPECT_FALSE(stored("gmail.client_secret").has_value());
  // The last token request is the one of this sign-in, whatever the earlier attempts sent.
  EXPECT_EQ(form_of(server.requests("POST", "/token").back().body).at("client_secret"), "builtin-secret");
}

TEST_F(GoogleConnection, SignInFailures) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  // The two size limits are 1 MiB for a token answer, which 16 blocks of 64 KiB fill, and 32 MiB
  // for a calendar answer, which takes 512. Without them an answer that does not end would hold
  // the sign-in forever.
  const std::vector<Row> rows = {
      {"no refresh token", [this] { exchange_answer.erase("refresh_token"); },
       "Google gave no refresh token; remove the app's access in your Google account and connect again"},
      {"refused", [this] { exchange_status = 400; }, "Google refused the sign-in: "},
      {"denied on the page", [this] { browser->way = ScriptedBrowser::Way::Deny; }, "the sign-in page said access_denied"},
      {"a token answer without end",
       [this] { server.on("POST", "/token", FakeReply::endless(std::string(64 * 1024, ' '))); },
       "the answer is larger than 1048576 bytes"},
      {"a calendar answer without end",
       [this] { server.on("GET", "/calendar/v3/calendars/primary", FakeReply::endless(std::string(64 * 1024, ' '))); },
       "the answer is larger than 33554432 bytes"},
  };
  // Each row spoils shared state, so the good answers, the browser's behaviour and the handlers
  // are put back first. Otherwise the endless token answer would still be in place and the row
  // after it would never reach the calendar request.
  for (const auto& r : rows) {
    exchange_answer = {{"access_token", "connect-access"}, {"expires_in", 3599}, {"refresh_token", "refresh-1"}};
    exchange_status = 200;
    browser->way = ScriptedBrowser::Way::Normal;
    script_google();
    r.arrange();
    auto answer = connect_command(*clients, svc, std::string("own-id"), std::string("own-secret"));
    ASSERT_FALSE(answer.has_value()) << r.name;
    // Only the beginning is compared, because some messages go on with details of the answer.
    EXPECT_EQ(answer.error().substr(0, r.message.size()), r.message) << r.name;
    EXPECT_TRUE(held.notetaker.google_calendars.empty()) << r.name;
    // A failed sign-in leaves neither an account in the settings nor a refresh token in the store.
    EXPECT_FALSE(stored("google.calendar.acct@x").has_value()) << r.name;
  }
  // The wait is cut to 300 ms so that the test does not sit through the usual ten seconds, and new
  // clients are built to pick the change up.
  ctx.redirect_wait = std::chrono::milliseconds(300);
  browser->way = ScriptedBrowser::Way::Silent;
  EXPECT_EQ(connect_command(*clients_with(ctx, {}), svc, std::string("own-id"), std::string("own-secret")).error(),
            "the browser did not come back in time");
}

TEST_F(GoogleConnection, StrayRequestsToTheListenerDoNotEndTheSignIn) {
  browser->way = ScriptedBrowser::Way::StrayThenNormal;
  auto answer = connect_command(*clients, svc, std::string("own-id"), std::string("own-secret"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Two more 404 answers than in an ordinary sign-in: the stray requests are turned away and the
  // listener goes on waiting for the real redirect.
  EXPECT_EQ(browser->statuses, (std::vector<int>{404, 404, 404, 200}));
}

TEST_F(GoogleConnection, ASecondSignInDuringTheWaitKeepsBothAccounts) {
  // While the browser is away, another account is connected and stored in the settings.
  server.on("GET", "/calendar/v3/calendars/primary", [this](const RecordedRequest&) {
    {
      // The handler changes the settings while the sign-in is still under way, so it takes the
      // mutex first.
      std::lock_guard<std::mutex> l(m);
      held.notetaker.google_calendars.push_back("other@x");
    }
    return FakeReply::json({{"id", "acct@x"}});
  });
  auto answer = connect_command(*clients, svc, std::string("own-id"), std::string("own-secret"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The new account is appended to the list as it stands at the end of the sign-in. Writing back a
  // list read at the start would lose other@x.
  EXPECT_EQ(answer->notetaker.google_calendars, (std::vector<std::string>{"other@x", "acct@x"}));
}

TEST_F(GoogleConnection, RefreshTradesTheStoredTokenThenReadsIncrementally) {
  ASSERT_TRUE(secrets::keychain::set(*store, "google.calendar.acct@x", "refresh-1"));
  ASSERT_TRUE(secrets::keychain::set(*store, "google.calendar.acct@x.client", "own-id"));
  ASSERT_TRUE(secrets::keychain::set(*store, "gmail.client_secret", "own-secret"));
  // The client id stored beside the token wins over the default-id passed here, as the trade's
  // body shows. A refresh token can only be used by the client it was issued to.
  refresh_accounts(*clients, "default-id", {"acct@x"}, held.notetaker.hidden_calendars, false);
  const auto trade = server.requests("POST", "/token").at(0).body;
  EXPECT_EQ(trade, "refresh_token=refresh-1&client_id=own-id&client_secret=own-secret&grant_type=refresh_token");
  EXPECT_EQ(event_count("acct@x"), 2u);

  // The next pass: cached token, list not due, the sync token.
  events_answer = [](const RecordedRequest& r) {
    EXPECT_EQ(r.param("syncToken"), "sync-1");
    return FakeReply::json(json::parse(R"({"items":[{"id":"e1","status":"cancelled"}],"nextSyncToken":"sync-2"})"));
  };
  // The access token was given 3600 seconds, so after 1799 it is still usable.
  clock->advance(std::chrono::seconds(1799));
  const auto before = server.requests().size();
  refresh_accounts(*clients, "default-id", {"acct@x"}, held.notetaker.hidden_calendars, false);
  const auto after = server.requests();
  ASSERT_EQ(after.size(), before + 1);  // one events request, nothing else
  // The cancelled record takes e1 out and leaves e2 alone: an incremental answer holds only
  // changes, so what it does not mention stays.
  EXPECT_EQ(event_count("acct@x"), 1u);
  EXPECT_EQ(delta::take_account(google().accounts, "acct@x").deltas.at("acct@x").cursor, "sync-2");

  // An expired sync token: one full read in the same refresh.
  int calls = 0;
  // Captures the local counter by reference, so this answer must not be used after the test has
  // ended.
  events_answer = [&](const RecordedRequest& r) {
    ++calls;
    if (r.param("syncToken")) return FakeReply::text("gone", 410);
    return FakeReply::json(json::parse(R"({"items":[],"nextSyncToken":"sync-3"})"));
  };
  refresh_accounts(*clients, "default-id", {"acct@x"}, held.notetaker.hidden_calendars, false);
  // The first call carries the old sync token and gets 410, the second carries none.
  EXPECT_EQ(calls, 2);
  // A full read replaces what was cached, so e2 goes although nothing said it was cancelled.
  EXPECT_EQ(event_count("acct@x"), 0u);
}

TEST_F(GoogleConnection, BadAnswersFailOneReadAndKeepTheCache) {
  ASSERT_TRUE(secrets::keychain::set(*store, "google.calendar.acct@x", "refresh-1"));
  ASSERT_TRUE(secrets::keychain::set(*store, "gmail.client_secret", "own-secret"));
  refresh_accounts(*clients, "own-id", {"acct@x"}, {}, false);
  ASSERT_EQ(event_count("acct@x"), 2u);
  // In turn: an id that is a number, a page token that repeats itself, a page token made from the
  // query's length, a body without end, and a refused access token. The paging answers must not
  // keep the refresh going forever.
  const std::vector<std::function<FakeReply(const RecordedRequest&)>> answers = {
      [](const RecordedRequest&) { return FakeReply::json(json::parse(R"({"items":[{"id":1}]})")); },
      [](const RecordedRequest&) { return FakeReply::json(json::parse(R"({"items":[],"nextPageToken":"same"})")); },
      [](const RecordedRequest& r) {
        return FakeReply::json({{"items", json::array()}, {"nextPageToken", "t" + std::to_string(r.query.size())}});
      },
      [](const RecordedRequest&) { return FakeReply::endless(std::string(64 * 1024, ' ')); },
      [](const RecordedRequest&) { return FakeReply::text("no", 401); },
  };
  for (const auto& answer : answers) {
    events_answer = answer;
    refresh_accounts(*clients, "own-id", {"acct@x"}, {}, true);
    EXPECT_EQ(event_count("acct@x"), 2u);
    // One calendar that cannot be read is not an error of the account, so its last_error stays
    // empty.
    EXPECT_EQ(delta::take_account(google().accounts, "acct@x").last_error, std::nullopt);
  }
  // The 401 dropped the access token: the next refresh trades the refresh token again.
  const auto trades = server.requests("POST", "/token").size();
  // The events answer is still a 401, but the trade comes before it and is what the next line
  // counts.
  refresh_accounts(*clients, "own-id", {"acct@x"}, {}, false);
  EXPECT_EQ(server.requests("POST", "/token").size(), trades + 1);

  // An account without its token fails at once, sends nothing and keeps its calendars.
  const auto sent = server.requests().size();
  ASSERT_TRUE(secrets::keychain::del(*store, "google.calendar.acct@x"));
  // The access token held in memory has to go as well, since a usable one could serve the refresh
  // without a look at the store.
  google().tokens.drop("acct@x");
  refresh_accounts(*clients, "own-id", {"acct@x"}, {}, false);
  EXPECT_EQ(server.requests().size(), sent);
  EXPECT_EQ(delta::take_account(google().accounts, "acct@x").last_error, "acct@x is not connected");
  EXPECT_EQ(event_count("acct@x"), 2u);
  // An account that is not in the list passed in is dropped from the cache, unlike one whose
  // refresh merely failed.
  refresh_accounts(*clients, "own-id", {}, {}, false);
  EXPECT_TRUE(delta::take_account(google().accounts, "acct@x").deltas.empty());
}

TEST_F(GoogleConnection, ACachePoisonedWhileAnAccountIsReadDropsItsOutcomeUnhandled) {
  ASSERT_TRUE(secrets::keychain::set(*store, "google.calendar.acct@x", "refresh-1"));
  refresh_poisoned_meanwhile(google(), "acct@x", "/calendar/v3/users/me/calendarList",
                             [this] { refresh_accounts(*clients, "own-id", {"acct@x"}, {}, true); });
}

TEST_F(GoogleConnection, TokenCacheMarginAndItsBound) {
  // A token must have more than 60 seconds left to be handed out: 61 is enough and 60 is not, so a
  // request does not start with a token about to run out.
  google().tokens.put("acct@x", "a", 61);
  EXPECT_EQ(google().tokens.usable("acct@x"), "a");
  google().tokens.put("acct@x", "b", 60);
  EXPECT_EQ(google().tokens.usable("acct@x"), std::nullopt);
  // The largest lifetime must not overflow when it is added to the current time, which would make
  // the token look long expired.
  google().tokens.put("acct@x", "c", UINT64_MAX);
  EXPECT_EQ(google().tokens.usable("acct@x"), "c");
  google().tokens.drop("acct@x");
  EXPECT_EQ(google().tokens.usable("acct@x"), std::nullopt);
  EXPECT_EQ(client_identity(ctx, "builtin-id"), "builtin-secret");
  // Client ids are compared exactly, so a change of letter case makes an unknown client.
  EXPECT_EQ(client_identity(ctx, "builtin-iD"), std::nullopt);
}

TEST_F(GoogleConnection, DisconnectingRevokesForgetsAndKeepsTheOwnClientId) {
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"google.calendar.acct@x", "refresh-1"}, {"google.calendar.acct@x.client", "own-id"},
           {"google.calendar.other@x", "refresh-2"}, {"gmail.client_secret", "own-secret"}})
    ASSERT_TRUE(secrets::keychain::set(*store, k, v));
  held.notetaker.google_calendars = {"acct@x", "other@x"};
  held.notetaker.gmail_client_id = "own-id";
  auto first = disconnect_command(google(), svc, "acct@x");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->notetaker.google_calendars, (std::vector<std::string>{"other@x"}));
  EXPECT_EQ(server.requests("POST", "/revoke").at(0).body, "token=refresh-1");
  EXPECT_FALSE(stored("google.calendar.acct@x").has_value());
  EXPECT_FALSE(stored("google.calendar.acct@x.client").has_value());
  // The shared client secret stays because other@x still needs it to trade its refresh token.
  EXPECT_TRUE(stored("gmail.client_secret").has_value());

  // When the token cannot be removed from the store, the account stays in the settings. It remains
  // visible, and disconnecting can be tried again once the store works, as happens next.
  store->fail_item(secrets::MemoryStore::Op::Remove, std::string(secrets::keychain::kService), "google.calendar.other@x",
                   "locked");
  EXPECT_FALSE(disconnect_command(google(), svc, "other@x").has_value());
  EXPECT_EQ(held.notetaker.google_calendars, (std::vector<std::string>{"other@x"}));
  store->clear_failures();
  auto last = disconnect_command(google(), svc, "other@x");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->notetaker.google_calendars.empty());
  EXPECT_EQ(last->notetaker.gmail_client_id, "own-id");
  // With the last account gone nothing uses the secret any more, so it is removed, while the
  // client id stays for the next sign-in.
  EXPECT_FALSE(stored("gmail.client_secret").has_value());
  // A missing token: no revocation, the settings still change.
  held.notetaker.google_calendars = {"gone@x"};
  // Counted beforehand because the earlier disconnects have already sent revocations.
  const auto revokes = server.requests("POST", "/revoke").size();
  EXPECT_TRUE(disconnect_command(google(), svc, "gone@x").has_value());
  EXPECT_EQ(server.requests("POST", "/revoke").size(), revokes);
}

TEST_F(GoogleConnection, TheOlderGmailConnectionIsRetired) {
  ASSERT_TRUE(secrets::keychain::set(*store, "gmail.refresh_token", "old"));
  ASSERT_TRUE(secrets::keychain::set(*store, "gmail.refresh_token.client", "old-client"));
  ASSERT_TRUE(secrets::keychain::set(*store, "gmail.client_secret", "s"));
  retire_gmail_connection(ctx, {"acct@x"});  // its client is unknown: removed here, not revoked
  EXPECT_TRUE(server.requests("POST", "/revoke").empty());
  EXPECT_FALSE(stored("gmail.refresh_token").has_value());
  // An account is still connected and shares this secret, so only the old token's own entries go.
  EXPECT_TRUE(stored("gmail.client_secret").has_value());

  // This time no client id is stored beside the token, and it is revoked. With no account in the
  // list, the client secret is removed too.
  ASSERT_TRUE(secrets::keychain::set(*store, "gmail.refresh_token", "old"));
  retire_gmail_connection(ctx, {});
  EXPECT_EQ(server.requests("POST", "/revoke").at(0).body, "token=old");
  EXPECT_FALSE(stored("gmail.client_secret").has_value());
  // With no old token left a further call sends nothing, so it can be repeated without harm.
  retire_gmail_connection(ctx, {});
  EXPECT_EQ(server.requests("POST", "/revoke").size(), 1u);
}

}  // namespace
}  // namespace vorbellix::calendar::google
