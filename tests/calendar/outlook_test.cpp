/*
 * Drives sign-in, refresh and disconnect for Outlook accounts against a local fake server that
 * plays both the identity platform and Graph, with a scripted browser, a secret store that can be
 * told to fail and a clock the tests move. connect_command trades a code for tokens, stores the
 * refresh token and reads the calendars; refresh_accounts finds an access token, reads the
 * calendar list and then each visible calendar's events by cursor, by window or plainly. The tests
 * inspect the shared results: cached accounts, cached tokens, stored secrets, held settings and
 * the requests the server recorded.
 */
#include "calendar/outlook.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "calendar/startup.hpp"
#include "connection_fixture.hpp"

namespace vorbellix::calendar::outlook {
namespace {

using calendar_testing::form_of;
using calendar_testing::ScriptedBrowser;
using nlohmann::json;
using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;

constexpr std::string_view kTokenPath = "/common/oauth2/v2.0/token";
// The calendar id is part of the path, so these two constants serve cal-1 alone; another calendar
// needs its own handler on the server.
constexpr std::string_view kDeltaPath = "/v1.0/me/calendars/cal-1/calendarView/delta";
constexpr std::string_view kPlainPath = "/v1.0/me/calendars/cal-1/calendarView";
// The clock stands at 2025-03-01T09:00:00Z; the full-read window runs 36 hours back and 9 days ahead.
constexpr std::string_view kWindowQuery = "startDateTime=2025-02-27T21%3A00%3A00Z&endDateTime=2025-03-10T09%3A00%3A00Z";

// The start and end go in as given, so callers can mix texts with and without fractions of a
// second.
json graph_event(const std::string& id, const std::string& start, const std::string& end) {
  return {{"id", id},
          {"subject", "Meeting " + id},
          {"start", {{"dateTime", start}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", end}, {"timeZone", "UTC"}}}};
}

// The server's handlers are installed once, in SetUp, and look up their answers in members such as
// token_answer and delta_answer at each request. A test changes what Microsoft says by assigning
// to the member, without installing the handler again, and the checks on the request stay in
// force.
class OutlookConnection : public calendar_testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    ctx.secrets = store;
    // Points every Outlook endpoint at the fake server; ctx is complete before clients_with builds
    // the clients from it.
    ctx.endpoints = endpoints_at(server.url());
    ctx.client_id = "app-id";
    ctx.opener = browser;
    ctx.redirect_wait = std::chrono::seconds(10);
    clients = clients_with({}, ctx);
    // Hidden calendars are named by source id, which joins provider, account and Graph calendar
    // id. No handler exists for this calendar's events, since it should never be asked for them.
    held.notetaker.hidden_calendars = {"outlook:ann@x:cal-hidden"};
    script_microsoft();
  }

  // The identity platform and Graph as the tests need them: every request checked for the bytes
  // that matter.
  void script_microsoft() {
    server.on("POST", std::string(kTokenPath), [this](const RecordedRequest& r) {
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_FALSE(r.header("Authorization").has_value());
      EXPECT_EQ(r.body.find("client_secret"), std::string::npos);
      const auto form = form_of(r.body);
      // Sign-in and refresh post to the same path; grant_type tells them apart. The code exchange
      // answers from exchange_answer, every other grant from token_answer.
      if (form.at("grant_type") == "authorization_code") {
        // rfind with position 0 is a test for a prefix. It stops before the port, which differs
        // from run to run, and it pins the order and encoding of the fields: spaces as plus signs,
        // the slash in the code as %2F.
        EXPECT_EQ(r.body.rfind("client_id=app-id&scope=offline_access+Calendars.Read+User.Read&code=4%2Fauth-code"
                               "&redirect_uri=http%3A%2F%2Flocalhost%3A",
                               0),
                  0u)
            << r.body;
        EXPECT_NE(r.body.find("&grant_type=authorization_code&code_verifier="), std::string::npos);
        // 43 characters is the shortest code verifier that PKCE permits.
        EXPECT_EQ(form.at("code_verifier").size(), 43u);
        return FakeReply::json(exchange_answer, exchange_status);
      }
      return token_answer(r);
    });
    server.on("GET", "/v1.0/me", [this](const RecordedRequest& r) {
      // The account is named right after the code exchange, so the token expected here is the one
      // from the sign-in, not one from a refresh.
      EXPECT_EQ(r.header("Authorization"), "Bearer connect-access");
      EXPECT_EQ(r.query, "$select=mail,userPrincipalName");
      return me_answer;
    });
    server.on("GET", "/v1.0/me/calendars", [this](const RecordedRequest& r) {
      EXPECT_EQ(r.query, "$select=id,name,hexColor");
      EXPECT_FALSE(r.header("Prefer").has_value());
      return FakeReply::json(calendar_list);
    });
    server.on("GET", std::string(kDeltaPath), [this](const RecordedRequest& r) {
      check_event_headers(r);
      return delta_answer(r);
    });
    server.on("GET", std::string(kPlainPath), [this](const RecordedRequest& r) {
      check_event_headers(r);
      return plain_answer(r);
    });
  }

  // Prefer goes out as two separate headers in this order, so they are collected from the raw
  // list; a lookup by name would return a single value.
  static void check_event_headers(const RecordedRequest& r) {
    std::vector<std::string> prefer;
    for (const auto& [k, v] : r.headers)
      if (k == "Prefer") prefer.push_back(v);
    EXPECT_EQ(prefer, (std::vector<std::string>{"outlook.timezone=\"UTC\"", "odata.maxpagesize=100"}));
    EXPECT_TRUE(r.header("Authorization").has_value());
  }

  // The default trade also hands out a new refresh token, so after one refresh the store should
  // hold refresh-2 instead of refresh-1.
  std::function<FakeReply(const RecordedRequest&)> token_answer = [](const RecordedRequest&) {
    return FakeReply::json({{"access_token", "fresh-access"}, {"expires_in", 3600}, {"refresh_token", "refresh-2"}});
  };
  // The full read: two pages; the first also carries a delta link, which is dropped.
  std::function<FakeReply(const RecordedRequest&)> delta_answer = [this](const RecordedRequest& r) {
    // Three kinds of request share this path and are told apart by their query: a cursor has
    // $deltatoken, a following page has $skiptoken, and the start of a full read has neither.
    if (r.param("$deltatoken")) {
      // The cursor: nothing changed.
      return FakeReply::json({{"value", json::array()},
                              {"@odata.deltaLink", server.url(std::string(kDeltaPath) + "?$deltatoken=d2")}});
    }
    if (!r.param("$skiptoken")) {
      EXPECT_EQ(r.query, kWindowQuery);
      return FakeReply::json({{"value", {graph_event("e1", "2025-03-01T10:00:00.0000000", "2025-03-01T11:00:00.0000000")}},
                              {"@odata.nextLink", server.url(std::string(kDeltaPath) + "?$skiptoken=p%202")},
                              {"@odata.deltaLink", server.url(std::string(kDeltaPath) + "?$deltatoken=dropped")}});
    }
    // The link carried p%202, which decodes to "p 2"; had the client encoded the link a second
    // time, the parameter would arrive as "p%202".
    EXPECT_EQ(r.param("$skiptoken"), "p 2");
    return FakeReply::json({{"value", {graph_event("e2", "2025-03-02T10:00:00", "2025-03-02T11:00:00")}},
                            {"@odata.deltaLink", server.url(std::string(kDeltaPath) + "?$deltatoken=d1")}});
  };
  // The plain read returns one event and no links, so a count of 1 shows that this path was used,
  // where the full read gives 2.
  std::function<FakeReply(const RecordedRequest&)> plain_answer = [](const RecordedRequest&) {
    return FakeReply::json({{"value", {graph_event("p1", "2025-03-01T12:00:00", "2025-03-01T13:00:00")}}});
  };

  Provider& outlook() { return clients->outlook; }
  std::size_t event_count(const std::string& account) { return events_of(outlook().accounts, account); }

  // Puts an account in the state after a sign-in by writing its refresh token alone. No access
  // token is cached, so the next refresh has to trade this one first.
  void connected(const std::string& account, const std::string& refresh_token = "refresh-1") {
    ASSERT_TRUE(secrets::keychain::set(*store, token_item(account), refresh_token));
  }

  Context ctx;
  std::unique_ptr<Clients> clients;
  FakeReply me_answer = FakeReply::json({{"mail", "ann@x"}, {"userPrincipalName", "ann@corp.example"}});
  // The second calendar has no name and a colour of the wrong shape, to show how both come out in
  // the source list. The next link must not be followed.
  json calendar_list = {{"value",
                         {{{"id", "cal-1"}, {"name", "Work"}, {"hexColor", "#a1b2c3"}},
                          {{"id", "cal-hidden"}, {"hexColor", "blue"}}}},
                        {"@odata.nextLink", "/me/calendars?$skiptoken=never-read"}};
};

// Follows one sign-in from the authorize address to the cached events, then repeats it for an
// account that is already listed.
TEST_F(OutlookConnection, ConnectingSignsInNamesTheAccountAndReadsItsCalendars) {
  auto answer = connect_command(*clients, svc);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->notetaker.outlook_calendars, (std::vector<std::string>{"ann@x"}));
  EXPECT_EQ(stored("outlook.calendar.ann@x"), "refresh-1");

  ASSERT_EQ(browser->opened.size(), 1u);
  const std::string& url = browser->opened[0];
  EXPECT_EQ(url.rfind(server.url("/common/oauth2/v2.0/authorize?client_id=app-id&response_type=code"
                                 "&redirect_uri=http%3A%2F%2Flocalhost%3A"),
                      0),
            0u)
      << url;
  EXPECT_NE(url.find("&response_mode=query&scope=offline_access%20Calendars.Read%20User.Read&code_challenge="),
            std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=S256&prompt=select_account&state="), std::string::npos);
  EXPECT_EQ(browser->statuses, (std::vector<int>{404, 200}));
  // The redirect of the code exchange is byte for byte the one the browser was sent to.
  const auto at = url.find("&redirect_uri=") + 14;
  const std::string redirect = url.substr(at, url.find('&', at) - at);
  const std::string exchange = server.requests("POST", std::string(kTokenPath)).at(0).body;
  EXPECT_NE(exchange.find("&redirect_uri=" + redirect + "&"), std::string::npos);
  // The encoded "http%3A%2F%2Flocalhost%3A" is 25 characters long, so the port starts there. stoi
  // stops at the first character that is not a digit; the comparison therefore also fails if
  // anything follows the port.
  EXPECT_EQ(form_of(exchange).at("redirect_uri"), "http://localhost:" + std::to_string(std::stoi(redirect.substr(25))));

  // The sign-in's own access token serves the first refresh: no refresh-token trade.
  EXPECT_EQ(server.requests("POST", std::string(kTokenPath)).size(), 1u);
  const auto cache = delta::take_account(outlook().accounts, "ann@x");
  ASSERT_EQ(cache.sources.size(), 2u);  // only the first page of the calendar list
  EXPECT_EQ(cache.sources[0], (CalendarSource{"outlook:ann@x:cal-1", "Work", "outlook", "ann@x", "#a1b2c3", false}));
  EXPECT_EQ(cache.sources[1], (CalendarSource{"outlook:ann@x:cal-hidden", "", "outlook", "ann@x", std::nullopt, false}));
  // A hidden calendar is listed as a source but gets no delta state, because its events are not
  // read.
  EXPECT_FALSE(cache.deltas.contains("cal-hidden"));
  // The cursor comes from the last page. The delta link on page one is ignored because that page
  // also has a next link; keeping it would skip whatever the later pages hold.
  EXPECT_EQ(cache.deltas.at("cal-1").cursor, server.url(std::string(kDeltaPath) + "?$deltatoken=d1"));
  EXPECT_EQ(event_count("ann@x"), 2u);
  const auto pages = server.requests("GET", std::string(kDeltaPath));
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& p : pages) EXPECT_EQ(p.header("Authorization"), "Bearer connect-access");
  // Links are requested with their query exactly as received, escapes included.
  EXPECT_EQ(pages[1].query, "$skiptoken=p%202");

  // Connecting it again keeps the list as it is.
  held.notetaker.outlook_calendars = {"bob@x", "ann@x"};
  auto again = connect_command(*clients, svc);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->notetaker.outlook_calendars, (std::vector<std::string>{"bob@x", "ann@x"}));
}

TEST_F(OutlookConnection, TheAccountName) {
  struct Row {
    std::optional<std::string> mail, upn, name;
  };
  // A mail that holds more than blanks wins and is kept with its spaces. Otherwise the second
  // value is taken as it is, so an empty one gives an empty name, while an absent one gives no
  // name at all.
  const std::vector<Row> rows = {
      {"ann@x", "ann@corp", "ann@x"},
      {"   ", "ann@corp", "ann@corp"},
      {" ann@x ", "ann@corp", " ann@x "},
      {std::nullopt, "", ""},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(account_name(r.mail, r.upn), r.name) << r.mail.value_or("(none)");
}

// Each row breaks a different step: the browser page, the code exchange, the account name or the
// write to the store. Whichever fails, no settings entry, stored secret or cached token may
// remain.
TEST_F(OutlookConnection, SignInFailuresLeaveNothingBehind) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no refresh token", [this] { exchange_answer.erase("refresh_token"); },
       "Microsoft gave no refresh token; connect again"},
      {"refused", [this] { exchange_status = 400; }, "Microsoft refused the sign-in: "},
      {"denied on the page", [this] { browser->way = ScriptedBrowser::Way::Deny; }, "the sign-in page said access_denied"},
      {"no name", [this] { me_answer = FakeReply::json({{"mail", " "}}); }, "Microsoft did not say which account signed in"},
      {"name refused", [this] { me_answer = FakeReply::text("no", 401); }, "the server answered 401"},
      {"keychain refuses",
       [this] {
         store->fail_item(secrets::MemoryStore::Op::Write, std::string(secrets::keychain::kService),
                          "outlook.calendar.ann@x", "locked");
       },
       "the keyring refused access: "},
  };
  for (const auto& r : rows) {
    // Everything an earlier row may have changed is reset first, so a row fails for its own reason
    // alone.
    exchange_answer = {{"access_token", "connect-access"}, {"expires_in", 3599}, {"refresh_token", "refresh-1"}};
    exchange_status = 200;
    me_answer = FakeReply::json({{"mail", "ann@x"}});
    browser->way = ScriptedBrowser::Way::Normal;
    store->clear_failures();
    r.arrange();
    auto answer = connect_command(*clients, svc);
    ASSERT_FALSE(answer.has_value()) << r.name;
    // Just the start is compared, since some messages end in details from the server or the store.
    EXPECT_EQ(answer.error().substr(0, r.message.size()), r.message) << r.name << ": " << answer.error();
    EXPECT_TRUE(held.notetaker.outlook_calendars.empty()) << r.name;
    store->clear_failures();
    EXPECT_FALSE(stored("outlook.calendar.ann@x").has_value()) << r.name;
    EXPECT_EQ(outlook().tokens.usable("ann@x"), std::nullopt) << r.name;
  }
  const auto opened = browser->opened.size();
  Context bare = ctx;
  bare.client_id.reset();
  // Without a client id the command fails before a browser is opened, which the unchanged count
  // below confirms.
  EXPECT_EQ(connect_command(*clients_with({}, bare), svc).error(), "this build has no Microsoft client");
  EXPECT_EQ(browser->opened.size(), opened);
}

TEST_F(OutlookConnection, RefreshRotatesTheRefreshTokenThenReadsThroughTheCursor) {
  connected("ann@x");
  refresh_accounts(*clients, "app-id", {"ann@x"}, held.notetaker.hidden_calendars, false);
  // The whole body is compared: the refresh form has no redirect_uri, code or verifier.
  EXPECT_EQ(server.requests("POST", std::string(kTokenPath)).at(0).body,
            "client_id=app-id&scope=offline_access+Calendars.Read+User.Read&refresh_token=refresh-1"
            "&grant_type=refresh_token");
  EXPECT_EQ(stored("outlook.calendar.ann@x"), "refresh-2");
  EXPECT_EQ(event_count("ann@x"), 2u);
  EXPECT_EQ(delta::take_account(outlook().accounts, "ann@x").last_error, std::nullopt);

  // The next pass: cached token, list not due, one request through the cursor.
  clock->advance(std::chrono::seconds(1799));
  const auto before = server.requests().size();
  refresh_accounts(*clients, "app-id", {"ann@x"}, held.notetaker.hidden_calendars, false);
  const auto after = server.requests();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().query, "$deltatoken=d1");
  EXPECT_EQ(after.back().header("Authorization"), "Bearer fresh-access");
  EXPECT_EQ(delta::take_account(outlook().accounts, "ann@x").deltas.at("cal-1").cursor,
            server.url(std::string(kDeltaPath) + "?$deltatoken=d2"));
  EXPECT_EQ(event_count("ann@x"), 2u);

  // A trade without a new refresh token leaves the stored one alone.
  outlook().tokens.drop("ann@x");
  token_answer = [](const RecordedRequest&) { return FakeReply::json({{"access_token", "a3"}, {"expires_in", 3600}}); };
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  EXPECT_EQ(stored("outlook.calendar.ann@x"), "refresh-2");
  EXPECT_EQ(outlook().tokens.usable("ann@x"), "a3");
}

TEST_F(OutlookConnection, ExpiredCursorsAndThePlainReadFallBack) {
  connected("ann@x");
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  // A 410 on the cursor leads to a full read in the same refresh.
  std::vector<std::string> seen;
  delta_answer = [&](const RecordedRequest& r) {
    seen.push_back(r.query);
    if (r.param("$deltatoken")) return FakeReply::text("gone", 410);
    return FakeReply::json({{"value", json::array()}, {"@odata.deltaLink", server.url(std::string(kDeltaPath) + "?$deltatoken=d9")}});
  };
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  // The cursor is tried once, then the window is read from its start. That full read replaces the
  // cached events, so an empty answer leaves none.
  EXPECT_EQ(seen, (std::vector<std::string>{"$deltatoken=d1", std::string(kWindowQuery)}));
  EXPECT_EQ(event_count("ann@x"), 0u);

  // Change tracking refused altogether: the calendar is read plainly and keeps no cursor, so the
  // next refresh tries the full read again first.
  for (const int status : {410, 400}) {
    seen.clear();
    delta_answer = [&seen, status](const RecordedRequest& r) {
      seen.push_back(r.query);
      return FakeReply::text("no tracking", status);
    };
    refresh_accounts(*clients, "app-id", {"ann@x"}, {}, true);
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(kWindowQuery)})) << status;
    const auto plain = server.requests("GET", std::string(kPlainPath));
    ASSERT_FALSE(plain.empty());
    // Unlike change tracking, the plain read names its page size and its fields in the query,
    // after the same window.
    EXPECT_EQ(plain.back().query, std::string(kWindowQuery) + "&$top=100&$select=" + std::string(kEventSelect));
    const auto cache = delta::take_account(outlook().accounts, "ann@x");
    EXPECT_EQ(cache.deltas.at("cal-1").cursor, std::nullopt);
    EXPECT_EQ(event_count("ann@x"), 1u);
    EXPECT_EQ(cache.last_error, std::nullopt);
  }
  const auto plains = server.requests("GET", std::string(kPlainPath)).size();
  seen.clear();
  // With false a cursor would be used, but none was kept, so one tracked read is tried and refused
  // before one more plain read follows.
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(server.requests("GET", std::string(kPlainPath)).size(), plains + 1);
}

TEST_F(OutlookConnection, LinksAwayFromGraphEndTheReadAndKeepTheEvents) {
  connected("ann@x");
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  ASSERT_EQ(event_count("ann@x"), 2u);
  // This server would answer the foreign link, so its empty request list at the end shows that the
  // link was never requested, not merely that following it failed.
  FakeServer elsewhere;
  elsewhere.on("GET", std::string(kDeltaPath), FakeReply::json({{"value", json::array()}}));
  const std::string foreign = elsewhere.url(std::string(kDeltaPath) + "?$skiptoken=x");
  const std::string other_scheme = "https://127.0.0.1:" + std::to_string(server.port()) + std::string(kDeltaPath);
  struct Row {
    std::string name;
    json page;
  };
  // A link must match scheme, host and port and carry no user info. The last row sends back the
  // address just requested, which would loop for ever if it were followed. Delta links are held to
  // the same rule as next links, since they would be requested on the next refresh.
  const std::vector<Row> rows = {
      {"next link to another port", {{"value", json::array()}, {"@odata.nextLink", foreign}}},
      {"next link by another scheme", {{"value", json::array()}, {"@odata.nextLink", other_scheme}}},
      {"next link with user info",
       {{"value", json::array()}, {"@odata.nextLink", "http://x@127.0.0.1:" + std::to_string(server.port()) + "/v1.0/a"}}},
      {"delta link to another port", {{"value", json::array()}, {"@odata.deltaLink", foreign}}},
      {"a page that names itself again",
       {{"value", json::array()}, {"@odata.nextLink", server.url(std::string(kDeltaPath) + "?$deltatoken=d1")}}},
  };
  // Each read goes through the cursor, whose failure leaves the calendar as it was.
  for (const auto& r : rows) {
    delta_answer = [&](const RecordedRequest&) { return FakeReply::json(r.page); };
    refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
    EXPECT_EQ(event_count("ann@x"), 2u) << r.name;
    EXPECT_EQ(delta::take_account(outlook().accounts, "ann@x").deltas.at("cal-1").cursor,
              server.url(std::string(kDeltaPath) + "?$deltatoken=d1"))
        << r.name;
  }
  EXPECT_TRUE(elsewhere.requests().empty());

  // An endless chain of new pages ends as a failure too.
  int page = 0;
  delta_answer = [&](const RecordedRequest&) {
    return FakeReply::json(
        {{"value", json::array()}, {"@odata.nextLink", server.url(std::string(kDeltaPath) + "?$skiptoken=" + std::to_string(++page))}});
  };
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  EXPECT_EQ(event_count("ann@x"), 2u);
  EXPECT_GT(page, 100);

  // Where links may point.
  const Endpoints real = builtin_endpoints();
  struct Link {
    std::string link;
    bool followed;
  };
  // Scheme and host compare without regard to case, and an explicit 443 equals the default for
  // https. A link that starts with a slash is taken as a path on Graph itself. The host has to
  // match whole, so graph.microsoft.com as a mere prefix, or after a question mark or a backslash,
  // does not count.
  for (const auto& [link, followed] : std::vector<Link>{
           {"https://graph.microsoft.com/v1.0/me/calendarView/delta?$deltatoken=a", true},
           {"HTTPS://GRAPH.microsoft.com:443/v1.0/x", true},
           {"/me/calendars/x/calendarView/delta", true},
           {"https://graph.microsoft.com:8443/v1.0/x", false},
           {"http://graph.microsoft.com/v1.0/x", false},
           {"https://graph.microsoft.com.evil.example/v1.0/x", false},
           {"https://evil.example?@graph.microsoft.com/v1.0/x", false},
           {"https://evil.example\\@graph.microsoft.com/v1.0/x", false},
           {"https://graph.microsoft.com /v1.0/x", false},
           {"ftp://graph.microsoft.com/v1.0/x", false},
       })
    EXPECT_EQ(on_graph(real, link), followed) << link;
}

TEST_F(OutlookConnection, FailuresOfOneCalendarOrOneAccount) {
  calendar_list = {{"value", {{{"id", "cal-1"}, {"name", "Work"}}, {{"id", "cal-2"}, {"name", "Home"}}}}};
  server.on("GET", "/v1.0/me/calendars/cal-2/calendarView/delta", [](const RecordedRequest&) {
    // The delta link is a bare path here, so this calendar's cursor also covers links without a
    // host.
    return FakeReply::json({{"value", {graph_event("h1", "2025-03-01T18:00:00", "2025-03-01T19:00:00")}},
                            {"@odata.deltaLink", "/me/calendars/cal-2/calendarView/delta?$deltatoken=h"}});
  });
  connected("ann@x");
  connected("bob@x", "refresh-bob");
  // No rotation here: each account keeps the refresh token it is known by.
  token_answer = [](const RecordedRequest&) { return FakeReply::json({{"access_token", "fresh-access"}, {"expires_in", 3600}}); };
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  ASSERT_EQ(event_count("ann@x"), 3u);

  // A failure on the third page leaves the calendar exactly as it was.
  const auto before = delta::take_account(outlook().accounts, "ann@x").deltas.at("cal-1");
  // The cursor request has no $skiptoken and counts as page 1; its links lead to 2 and then to 3,
  // which fails. The events n1 and n2 have been received by then and must still be thrown away,
  // because a calendar is updated from a complete chain of pages or not at all.
  delta_answer = [this](const RecordedRequest& r) {
    const auto n = r.param("$skiptoken").value_or("1");
    if (n == "3") return FakeReply::text("broken", 500);
    return FakeReply::json({{"value", {graph_event("n" + n, "2025-03-03T10:00:00", "2025-03-03T11:00:00")}},
                            {"@odata.nextLink", server.url(std::string(kDeltaPath) + "?$skiptoken=" + std::to_string(std::stoi(n) + 1))}});
  };
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  EXPECT_EQ(delta::take_account(outlook().accounts, "ann@x").deltas.at("cal-1"), before);
  EXPECT_EQ(event_count("ann@x"), 3u);
  // So does a page without end, cut off at its cap.
  delta_answer = [](const RecordedRequest&) { return FakeReply::endless(std::string(64 * 1024, ' ')); };
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  EXPECT_EQ(delta::take_account(outlook().accounts, "ann@x").deltas.at("cal-1"), before);
  EXPECT_EQ(event_count("ann@x"), 3u);

  // A 401 on one calendar drops the access token; the other calendar is still read with it.
  delta_answer = [](const RecordedRequest&) { return FakeReply::text("expired", 401); };
  plain_answer = delta_answer;
  const auto home_reads = server.requests("GET", "/v1.0/me/calendars/cal-2/calendarView/delta").size();
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, true);
  EXPECT_EQ(server.requests("GET", "/v1.0/me/calendars/cal-2/calendarView/delta").size(), home_reads + 1);
  // Dropping the token makes the next refresh trade for a new one, while the read of cal-2 in this
  // pass still goes through. A failure of one calendar does not become the account's error.
  EXPECT_EQ(outlook().tokens.usable("ann@x"), std::nullopt);
  EXPECT_EQ(delta::take_account(outlook().accounts, "ann@x").last_error, std::nullopt);

  // Account-level failures keep what was cached and become the account's last error; the other
  // account is still read.
  const auto normal_token = token_answer;
  // Answers for ann's refresh token only; bob's trade goes on as usual.
  const auto for_ann = [&](FakeReply reply) {
    return [reply, normal_token](const RecordedRequest& r) {
      return form_of(r.body).at("refresh_token") == "refresh-1" ? reply : normal_token(r);
    };
  };
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool bob_read;
  };
  // The token rows stand before the calendar-list rows because the loop resets token_answer but
  // not the handlers put on the server. The list is shared by both accounts, so its failures hit
  // bob too and bob_read is false there. Token answers are cut off at 1048576 bytes, 16 blocks of
  // 64 KiB, and the list at 33554432, 512 such blocks.
  const std::vector<Row> rows = {
      {"token refused", [&] { token_answer = for_ann(FakeReply::text("invalid_grant", 400)); },
       "Microsoft access has expired — connect again (the server answered 400", true},
      {"unreadable token answer", [&] { token_answer = for_ann(FakeReply::json({{"expires_in", 1}})); }, "missing field",
       true},
      {"token answer without end", [&] { token_answer = for_ann(FakeReply::endless(std::string(64 * 1024, ' '))); },
       "the answer is larger than 1048576 bytes", true},
      {"calendar list refused", [this] { server.on("GET", "/v1.0/me/calendars", FakeReply::text("down", 503)); },
       "the server answered 503", false},
      {"calendar list without end",
       [this] { server.on("GET", "/v1.0/me/calendars", FakeReply::endless(std::string(64 * 1024, ' '))); },
       "the answer is larger than 33554432 bytes", false},
  };
  for (const auto& r : rows) {
    // Both tokens go, so each row has to trade again, and true below has the calendar list read
    // although the clock has not moved.
    outlook().tokens.drop("ann@x");
    outlook().tokens.drop("bob@x");
    token_answer = normal_token;
    r.arrange();
    refresh_accounts(*clients, "app-id", {"ann@x", "bob@x"}, {}, true);
    const auto cache = delta::take_account(outlook().accounts, "ann@x");
    ASSERT_TRUE(cache.last_error.has_value()) << r.name;
    EXPECT_EQ(cache.last_error->substr(0, r.error.size()), r.error) << r.name << ": " << *cache.last_error;
    EXPECT_EQ(event_count("ann@x"), 3u) << r.name;
    if (r.bob_read) {
      EXPECT_EQ(delta::take_account(outlook().accounts, "bob@x").last_error, std::nullopt) << r.name;
    }
  }

  // No usable token and nothing in the Keychain: fails at once without a request.
  outlook().tokens.drop("ann@x");
  ASSERT_TRUE(secrets::keychain::del(*store, "outlook.calendar.ann@x"));
  const auto sent = server.requests().size();
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  EXPECT_EQ(server.requests().size(), sent);
  EXPECT_EQ(delta::take_account(outlook().accounts, "ann@x").last_error, "ann@x is not connected");
  EXPECT_EQ(event_count("ann@x"), 3u);
  // Accounts no longer listed leave the cache.
  refresh_accounts(*clients, "app-id", {}, {}, false);
  EXPECT_TRUE(delta::take_account(outlook().accounts, "ann@x").sources.empty());
}

TEST_F(OutlookConnection, ACachePoisonedWhileAnAccountIsReadDropsItsOutcomeUnhandled) {
  // The stored refresh token gets the refresh past the token trade and on to the calendar list,
  // the path handed to the helper. True makes sure that the list is requested.
  connected("ann@x");
  refresh_poisoned_meanwhile(outlook(), "ann@x", "/v1.0/me/calendars",
                             [this] { refresh_accounts(*clients, "app-id", {"ann@x"}, {}, true); });
}

TEST_F(OutlookConnection, TheTokenCacheMargin) {
  // 60 seconds are held back from each lifetime, so 61 leaves one usable second and 60 leaves
  // none. Lifetimes below 60 must not wrap round to a huge value, nor may the largest one overflow
  // when added to the clock.
  outlook().tokens.put("ann@x", "a", 61);
  EXPECT_EQ(outlook().tokens.usable("ann@x"), "a");
  for (const std::uint64_t expires_in : {0ull, 1ull, 60ull}) {
    outlook().tokens.put("ann@x", "b", expires_in);
    EXPECT_EQ(outlook().tokens.usable("ann@x"), std::nullopt) << expires_in;
  }
  outlook().tokens.put("ann@x", "c", UINT64_MAX);
  EXPECT_EQ(outlook().tokens.usable("ann@x"), "c");
  outlook().tokens.drop("ann@x");
  // The second drop finds nothing and must be harmless.
  outlook().tokens.drop("ann@x");
  EXPECT_EQ(outlook().tokens.usable("ann@x"), std::nullopt);
  // With a usable cached token the Keychain is not read at all.
  store->fail_item(secrets::MemoryStore::Op::Read, std::string(secrets::keychain::kService), "outlook.calendar.ann@x",
                   "locked");
  // The store now fails every read of this item, so the refresh can succeed only by taking the
  // token from the cache.
  outlook().tokens.put("ann@x", "cached", 3600);
  refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false);
  EXPECT_EQ(delta::take_account(outlook().accounts, "ann@x").last_error, std::nullopt);
  EXPECT_TRUE(server.requests("POST", std::string(kTokenPath)).empty());
}

// Disconnecting clears the secret, the cached events, the access token and the settings entry, and
// may be repeated without an error.
TEST_F(OutlookConnection, DisconnectingForgetsTheAccount) {
  connected("ann@x");
  connected("bob@x");
  held.notetaker.outlook_calendars = {"ann@x", "bob@x"};
  refresh_accounts(*clients, "app-id", {"ann@x", "bob@x"}, {}, false);
  ASSERT_GT(event_count("ann@x"), 0u);
  const auto requests = server.requests().size();
  auto first = disconnect_command(outlook(), svc, "ann@x");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->notetaker.outlook_calendars, (std::vector<std::string>{"bob@x"}));
  EXPECT_FALSE(stored("outlook.calendar.ann@x").has_value());
  EXPECT_EQ(event_count("ann@x"), 0u);
  EXPECT_EQ(outlook().tokens.usable("ann@x"), std::nullopt);
  EXPECT_EQ(server.requests().size(), requests);  // nothing is sent to Microsoft

  // Not connected: the list stays and the settings still come back.
  auto again = disconnect_command(outlook(), svc, "ann@x");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->notetaker.outlook_calendars, (std::vector<std::string>{"bob@x"}));

  store->fail_item(secrets::MemoryStore::Op::Remove, std::string(secrets::keychain::kService), "outlook.calendar.bob@x",
                   "locked");
  auto refused = disconnect_command(outlook(), svc, "bob@x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("the keyring refused access: ", 0), 0u) << refused.error();
  // When the secret cannot be removed the account stays listed, so the user can try again and no
  // forgotten token is left in the store.
  EXPECT_EQ(held.notetaker.outlook_calendars, (std::vector<std::string>{"bob@x"}));
}

// Holds a refresh in the middle of its token trade and starts a disconnect meanwhile. If the two
// could overlap, the refresh would store "rotated" and cache "late" after the disconnect had
// cleared both.
TEST_F(OutlookConnection, ARefreshUnderWayCannotBringADisconnectedAccountBack) {
  connected("ann@x");
  held.notetaker.outlook_calendars = {"ann@x"};
  // in_token_request reports that the refresh has reached the server, and let_go lets it finish. A
  // promise can be set once, so this test relies on there being a single token request.
  std::promise<void> in_token_request, let_go;
  auto released = let_go.get_future().share();
  token_answer = [&](const RecordedRequest&) {
    in_token_request.set_value();
    released.wait();
    return FakeReply::json({{"access_token", "late"}, {"expires_in", 3600}, {"refresh_token", "rotated"}});
  };
  std::thread refresh([&] { refresh_accounts(*clients, "app-id", {"ann@x"}, {}, false); });
  in_token_request.get_future().wait();
  // The async policy starts the call at once on its own thread; a deferred one would not run until
  // get, and wait_for would return deferred instead of timeout.
  auto disconnected = std::async(std::launch::async, [&] { return disconnect_command(outlook(), svc, "ann@x"); });
  // The disconnect waits for the refresh (a disconnect that ran ahead would be done by now).
  EXPECT_EQ(disconnected.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  let_go.set_value();
  // After the refresh ends, the disconnect gets its turn and removes what the refresh has just
  // written, so the checks below wait for both.
  refresh.join();
  ASSERT_TRUE(disconnected.get().has_value());
  EXPECT_FALSE(stored("outlook.calendar.ann@x").has_value());
  EXPECT_EQ(outlook().tokens.usable("ann@x"), std::nullopt);
  EXPECT_EQ(event_count("ann@x"), 0u);
  EXPECT_TRUE(held.notetaker.outlook_calendars.empty());
}

TEST_F(OutlookConnection, TheRefreshOfAllRemoteCalendarsTakesOutlookWhenItHasAClient) {
  connected("ann@x");
  settings::Settings s;
  s.notetaker.outlook_calendars = {"ann@x"};
  Context none = ctx;
  // An account is listed, but without a client id Outlook is passed over silently and nothing is
  // sent.
  none.client_id.reset();
  refresh_remote_calendars(*clients_with({}, none), s, false);
  EXPECT_TRUE(server.requests().empty());
  // Google first, then Outlook.
  server.on("GET", "/calendar/v3/users/me/calendarList", FakeReply::json({{"items", json::array()}}));
  server.on("GET", "/calendar/v3/colors", FakeReply::json({{"event", json::object()}}));
  google::Context g;
  g.endpoints = google::endpoints_at(server.url());
  const auto both = clients_with(g, ctx);
  // A cached token spares Google its own trade, so the first recorded request is its calendar
  // list.
  both->google.tokens.put("g@x", "google-access", 3600);
  s.notetaker.google_calendars = {"g@x"};
  s.notetaker.gmail_client_id = "own-client";
  refresh_remote_calendars(*both, s, false);
  EXPECT_EQ(events_of(both->outlook.accounts, "ann@x"), 2u);
  const auto order = server.requests();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.front().path, "/calendar/v3/users/me/calendarList");
  // The first request belongs to Google and the last one to Graph, which shows the order in which
  // the providers are taken.
  EXPECT_EQ(order.back().path.rfind("/v1.0/", 0), 0u);
  s.notetaker.google_calendars.clear();
  s.notetaker.outlook_calendars.clear();
  const auto sent = server.requests().size();
  // Even a forced refresh sends nothing when neither provider has an account listed.
  refresh_remote_calendars(*clients_with({}, ctx), s, true);
  EXPECT_EQ(server.requests().size(), sent);
}

}  // namespace
}  // namespace vorbellix::calendar::outlook
