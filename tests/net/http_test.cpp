#include "net/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/wait.hpp"

namespace vorbellix::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;

TEST(HttpClient, JsonRoundTripWithBearer) {
  FakeServer server;
  server.on("POST", "/v1/things", FakeReply::json({{"id", 7}, {"name", "Zoë"}}, 201));
  HttpClient client(ClientOptions{"Vorbellix/1.4.1", 5000ms, std::nullopt});

  auto got = client.send_json(
      Request::json("POST", server.url("/v1/things?mode=fast"), Json{{"name", "Zoë"}, {"n", 2}}).bearer("tok-123"));

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["id"], 7);
  EXPECT_EQ((*got)["name"], "Zoë");
  auto seen = server.requests("POST", "/v1/things");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Vorbellix/1.4.1");
  EXPECT_EQ(seen[0].param("mode"), "fast");
  EXPECT_EQ(seen[0].json(), (Json{{"name", "Zoë"}, {"n", 2}}));
}

TEST(HttpClient, OneClientFromManyThreads) {
  FakeServer server;
  server.on("GET", "/n", [](const testing::RecordedRequest& r) { return FakeReply::text(*r.param("i")); });
  const HttpClient client(ClientOptions{"", 5000ms, std::nullopt});
  std::vector<std::string> answers(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i)
      threads.emplace_back([&, i] {
        auto r = client.send(Request::get(server.url("/n?i=" + std::to_string(i))));
        answers[i] = r ? r->body : r.error().message();
      });
  }
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], std::to_string(i));
}

TEST(HttpClient, MethodsAndBodiesReachTheServer) {
  struct Row {
    const char* name;
    const char* method;
    std::string body;
  };
  const Row rows[] = {
      {"get without body", "GET", ""},
      {"delete without body", "DELETE", ""},
      {"put with body", "PUT", "abc"},
      {"patch with body", "PATCH", "{\"a\":1}"},
      {"post with empty body", "POST", ""},
  };
  FakeServer server;
  HttpClient client;
  for (const auto& r : rows) {
    server.on(r.method, "/m", [](const testing::RecordedRequest& q) { return FakeReply::text(q.method + ":" + q.body); });
    Request req;
    req.method = r.method;
    req.url = server.url("/m");
    req.body = r.body;
    auto got = client.send(req);
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(got->body, std::string(r.method) + ":" + r.body) << r.name;
  }
}

TEST(HttpClient, NonSuccessIsStatusErrorWithBody) {
  struct Row {
    const char* name;
    FakeReply reply;
    int status;
    const char* body;
    const char* message;
  };
  const Row rows[] = {
      {"not found with text", FakeReply::text("no such thing", 404), 404, "no such thing",
       "the server answered 404: no such thing"},
      {"json error body without words",
       FakeReply::json({{"error", {{"code", "rate_limited"}}}}, 429).header("Retry-After", "30"),
       429, R"({"error":{"code":"rate_limited"}})", "the server answered 429"},
      {"oauth code", FakeReply::json({{"error", "invalid_grant"}}, 400), 400, R"({"error":"invalid_grant"})",
       "the server answered 400: the sign-in has expired or was revoked"},
      {"oauth description",
       FakeReply::json({{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}}, 400),
       400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       "the server answered 400: Token has been expired or revoked."},
      {"error sentence", FakeReply::json({{"error", "model 'x' not found"}}, 500), 500,
       R"({"error":"model 'x' not found"})",
       "the server answered 500: model 'x' not found"},
      {"error object with message",
       FakeReply::json({{"error", {{"code", 401}, {"message", "Request had invalid credentials."}}}}, 401),
       401, R"({"error":{"code":401,"message":"Request had invalid credentials."}})",
       "the server answered 401: Request had invalid credentials."},
      {"top-level message", FakeReply::json({{"message", "Not Found"}}, 404), 404, R"({"message":"Not Found"})",
       "the server answered 404: Not Found"},
      {"json that is not an object is shown as it is", FakeReply::text("[1,2]", 502), 502, "[1,2]",
       "the server answered 502: [1,2]"},
      {"empty body", FakeReply::text("", 503), 503, "", "the server answered 503"},
      {"multi-line body is shown on one line", FakeReply::text("line one\nline two\n", 500), 500,
       "line one\nline two\n", "the server answered 500: line one line two"},
  };
  for (const auto& r : rows) {
    FakeServer server;
    server.on("GET", "/x", r.reply);
    auto got = HttpClient().send(Request::get(server.url("/x")));
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().kind, HttpErrorKind::Status) << r.name;
    EXPECT_EQ(got.error().status, r.status) << r.name;
    EXPECT_EQ(got.error().body, r.body) << r.name;
    EXPECT_EQ(got.error().message(), r.message) << r.name;
  }
  FakeServer server;
  server.on("GET", "/x", FakeReply::text("slow down", 429).header("Retry-After", "30"));
  auto got = HttpClient().send(Request::get(server.url("/x")));
  ASSERT_FALSE(got);
  EXPECT_EQ(find_header(got.error().headers, "retry-after"), "30");
}

TEST(HttpClient, UndecodableJsonAnswerIsDecodeError) {
  FakeServer server;
  server.on("GET", "/j", FakeReply::text("<html>oops</html>"));
  auto got = HttpClient().send_json(Request::get(server.url("/j")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Decode);
  EXPECT_EQ(got.error().message(), "could not read the answer: expected value at line 1 column 1");
}

TEST(HttpClient, CredentialsGoOnlyToHttpsOrLoopback) {
  struct Row {
    const char* name;
    std::string url;
    Request (*make)(std::string url);
    bool refused;
  };
  const auto bearer = [](std::string url) { return Request::get(std::move(url)).bearer("secret"); };
  const auto api_key = [](std::string url) { return Request::get(std::move(url)).header("x-api-key", "secret"); };
  const auto marked = [](std::string url) { return Request::get(std::move(url)).secret_header("X-Custom", "secret"); };
  const auto none = [](std::string url) { return Request::get(std::move(url)).header("X-Custom", "plain"); };
  FakeServer server;
  server.on("GET", "/ok", FakeReply::text("fine"));
  const std::string port = std::to_string(server.port());
  const Row rows[] = {
      {"bearer to plain http elsewhere", "http://192.0.2.1/ok", +bearer, true},
      {"bearer to plain http on a name", "http://api.example.com/ok", +bearer, true},
      {"api key header to plain http elsewhere", "http://192.0.2.1/ok", +api_key, true},
      {"marked header to plain http elsewhere", "http://192.0.2.1/ok", +marked, true},
      {"loopback look-alike host", "http://127.0.0.1.example.com/ok", +bearer, true},
      {"bearer to 127.0.0.1", "http://127.0.0.1:" + port + "/ok", +bearer, false},
      {"bearer to localhost", "http://localhost:" + port + "/ok", +bearer, false},
      {"bearer to LOCALHOST", "http://LOCALHOST:" + port + "/ok", +bearer, false},
  };
  for (const auto& r : rows) {
    auto got = HttpClient().send(r.make(r.url));
    if (r.refused) {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().kind, HttpErrorKind::Other) << r.name;
      EXPECT_NE(got.error().message().find("use an https address"), std::string::npos) << r.name;
    } else {
      EXPECT_TRUE(got) << r.name << ": " << got.error().message();
    }
  }
  // Without a credential, plain http elsewhere is not refused up front.
  Request plain = none("http://192.0.2.1/ok");
  plain.connect_timeout = 200ms;
  plain.timeout = 500ms;
  auto elsewhere = HttpClient().send(plain);
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().kind, HttpErrorKind::Other) << elsewhere.error().message();
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  FakeServer proxy;
  FakeServer server;
  server.on("GET", "/ok", FakeReply::text("direct"));
  const std::string proxy_url = proxy.url();
  setenv("http_proxy", proxy_url.c_str(), 1);
  setenv("no_proxy", "example.org", 1);
  auto got = HttpClient().send(Request::get("http://localhost:" + std::to_string(server.port()) + "/ok").bearer("t"));
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpClient, RedirectsDropCredentialsWhenTheOriginChanges) {
  FakeServer target;
  target.on("GET", "/landing", FakeReply::text("landed"));
  FakeServer origin;
  // localhost and 127.0.0.1 are different origins though both are loopback.
  origin.on("GET", "/away", FakeReply::text("", 302).header("Location", "http://localhost:" +
                                                                          std::to_string(target.port()) + "/landing"));
  origin.on("GET", "/here", FakeReply::text("", 307).header("Location", "/landing"));
  origin.on("GET", "/landing", FakeReply::text("same origin"));

  auto away = HttpClient().send(Request::get(origin.url("/away")).bearer("t").header("x-api-key", "k"));
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->body, "landed");
  EXPECT_EQ(away->url, "http://localhost:" + std::to_string(target.port()) + "/landing");
  auto landed = target.requests("GET", "/landing");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].header("Authorization"));
  EXPECT_FALSE(landed[0].header("x-api-key"));

  auto here = HttpClient().send(Request::get(origin.url("/here")).bearer("t"));
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_EQ(here->body, "same origin");
  auto same = origin.requests("GET", "/landing");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("Authorization"), "Bearer t");
}

TEST(HttpClient, RedirectRulesAndLimits) {
  FakeServer server;
  server.on("POST", "/see-other", FakeReply::text("", 303).header("Location", "/result"));
  server.on("GET", "/result", FakeReply::text("result"));
  server.on("GET", "/loop", FakeReply::text("again", 302).header("Location", "/loop"));

  auto see = HttpClient().send(Request::post(server.url("/see-other"), "payload", "text/plain"));
  ASSERT_TRUE(see) << see.error().message();
  EXPECT_EQ(see->body, "result");

  Request capped = Request::get(server.url("/loop"));
  capped.max_redirects = 2;
  auto loop = HttpClient().send(capped);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpErrorKind::Status);
  EXPECT_EQ(loop.error().status, 302);
  EXPECT_EQ(server.requests("GET", "/loop").size(), 3u);

  Request refused = Request::get(server.url("/loop"));
  refused.redirect_allowed = [](std::string_view) { return false; };
  auto stopped = HttpClient().send(refused);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().status, 302);
  EXPECT_EQ(stopped.error().body, "again");
}

TEST(HttpClient, TotalTimeoutAgainstDelayedAnswer) {
  FakeServer server;
  server.on("GET", "/slow", FakeReply::text("late").after(5000ms));
  const auto start = std::chrono::steady_clock::now();
  auto got = HttpClient().send(Request::get(server.url("/slow")).with_timeout(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(got.error().message(), "the request timed out after 300 ms");
  EXPECT_LT(took, 3000ms);

  // The client's limit applies when the request sets none.
  auto by_client = HttpClient(ClientOptions{"", 200ms, std::nullopt}).send(Request::get(server.url("/slow")));
  ASSERT_FALSE(by_client);
  EXPECT_EQ(by_client.error().message(), "the request timed out after 200 ms");
}

TEST(HttpClient, CancelFromAnotherThreadWhileTheAnswerIsDelayed) {
  FakeServer server;
  server.on("GET", "/slow", FakeReply::text("late").after(10000ms));
  CancelToken token;
  std::jthread canceller([&] {
    ASSERT_TRUE(server.wait_for_requests(1, 5000ms));
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = HttpClient().send(Request::get(server.url("/slow")).with_cancel(token));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(got.error().message(), "the request was cancelled");
  EXPECT_LT(took, 2000ms);

  // A token cancelled beforehand stops the request before it is sent.
  auto again = HttpClient().send(Request::get(server.url("/slow")).with_cancel(token));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
}

TEST(HttpClient, TransportFailuresHaveKinds) {
  std::string closed_url;
  {
    FakeServer gone;
    closed_url = gone.url("/x");
  }
  struct Row {
    const char* name;
    std::string url;
    HttpErrorKind kind;
  };
  const Row rows[] = {
      {"nothing listens", closed_url, HttpErrorKind::Connect},
      {"not http", "ftp://127.0.0.1/x", HttpErrorKind::Other},
      {"no scheme", "127.0.0.1/x", HttpErrorKind::Other},
  };
  for (const auto& r : rows) {
    auto got = HttpClient().send(Request::get(r.url));
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().kind, r.kind) << r.name << ": " << got.error().message();
  }
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreRefused) {
  FakeServer server;
  auto got = HttpClient().send(Request::get(server.url("/x")).header("X-Note", "a\r\nInjected: yes"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Other);
  EXPECT_TRUE(server.requests().empty());
}

// Streaming, in this process and through the HTTP helper process: the caller's handlers see the same.
class HttpClientStream : public ::testing::TestWithParam<bool> {
 protected:
  HttpClient client() const {
    ClientOptions o;
    o.own_process = GetParam();
    return HttpClient(o);
  }
};

TEST_P(HttpClientStream, DeliversChunksAndStopsOnRequest) {
  FakeServer server;
  server.on("GET", "/s", FakeReply::stream({"one ", "two ", "three"}, 30ms).header("X-Size", "13"));
  std::string got;
  int opened = 0;
  auto r = client().stream(Request::get(server.url("/s")),
                               StreamHandler{[&](const ResponseHead& head) {
                                               ++opened;
                                               EXPECT_EQ(head.status, 200);
                                               EXPECT_EQ(head.header("x-size"), "13");
                                               return true;
                                             },
                                             [&](std::string_view c) {
                                               got += c;
                                               return true;
                                             }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(got, "one two three");

  std::string first;
  server.on("GET", "/long", FakeReply::stream({"a", "b", "c"}, 1000ms));
  const auto start = std::chrono::steady_clock::now();
  auto early = client().stream(Request::get(server.url("/long")), StreamHandler{{}, [&](std::string_view c) {
                                                                                      first += c;
                                                                                      return false;
                                                                                    }});
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(first, "a");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}


TEST_P(HttpClientStream, StatusErrorAndIdleLimit) {
  FakeServer server;
  server.on("GET", "/denied", FakeReply::text("go away", 401));
  bool called = false;
  auto denied = client().stream(Request::get(server.url("/denied")),
                                    StreamHandler{[&](const ResponseHead&) { return called = true; },
                                                  [&](std::string_view) { return called = true; }});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status, 401);
  EXPECT_EQ(denied.error().body, "go away");
  EXPECT_FALSE(called);

  FakeReply quiet = FakeReply::stream({"hello"}, 0ms);
  quiet.hold_open = 5000ms;
  server.on("GET", "/quiet", quiet);
  Request req = Request::get(server.url("/quiet"));
  req.idle_timeout = 300ms;
  std::string seen;
  auto r = client().stream(req, StreamHandler{{}, [&](std::string_view c) {
                                                    seen += c;
                                                    return true;
                                                  }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(r.error().message(), "no data arrived for 300 ms");
  EXPECT_EQ(seen, "hello");
}

INSTANTIATE_TEST_SUITE_P(InThisProcessAndTheHelper, HttpClientStream, ::testing::Bool());

TEST(HttpClient, CancelWhileStreaming) {
  FakeReply open = FakeReply::stream({"first"}, 0ms);
  open.hold_open = 10000ms;
  FakeServer server;
  server.on("GET", "/s", open);
  CancelToken token;
  std::atomic<bool> streaming = false;
  std::jthread canceller([&](std::stop_token stop) {
    (void)testing::poll_until(10s, [&] { return streaming || stop.stop_requested(); }, 5ms);
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = HttpClient().stream(Request::get(server.url("/s")).with_cancel(token),
                               StreamHandler{{}, [&](std::string_view) {
                                               streaming = true;
                                               return true;
                                             }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
}

}  // namespace
}  // namespace vorbellix::net

namespace vorbellix::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;

constexpr std::size_t kCap = 1 << 20;

// Hostile answers end at their cap instead of growing memory, however the body comes.
TEST(HttpClient, BodyCapsEndHostileAnswers) {
  const std::string piece(64 * 1024, 'x');
  struct Row {
    const char* name;
    FakeReply reply;
    bool streamed;
    std::optional<std::size_t> max_body;
    HttpErrorKind kind;
    std::size_t kept;  // the error body's size
  };
  const Row rows[] = {
      {"endless success answer, whole", FakeReply::endless(piece), false, kCap, HttpErrorKind::TooLarge, 0},
      {"endless success answer, streamed", FakeReply::endless(piece), true, kCap, HttpErrorKind::TooLarge, 0},
      {"announced length past the cap", FakeReply::text(std::string(kCap + 1, 'y')), false, kCap,
       HttpErrorKind::TooLarge, 0},
      {"endless error answer, whole", FakeReply::endless(piece, 500), false, std::nullopt, HttpErrorKind::Status,
       answer_limits(AnswerKind::ErrorBody).max_body},
      {"endless error answer, streamed", FakeReply::endless(piece, 503), true, std::nullopt, HttpErrorKind::Status,
       answer_limits(AnswerKind::ErrorBody).max_body},
  };
  for (const auto& r : rows) {
    FakeServer server;
    server.on("GET", "/x", r.reply);
    Request request = Request::get(server.url("/x"));
    request.max_body = r.max_body;
    std::size_t streamed = 0;
    Result<void> got;
    if (r.streamed) {
      got = HttpClient().stream(request, StreamHandler{{}, [&](std::string_view c) {
                                  streamed += c.size();
                                  return true;
                                }});
    } else if (auto whole = HttpClient().send(request); !whole) {
      got = std::unexpected(whole.error());
    }
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().kind, r.kind) << r.name << ": " << got.error().message();
    EXPECT_EQ(got.error().body.size(), r.kept) << r.name;
    EXPECT_LE(streamed, kCap) << r.name;
    if (r.kind == HttpErrorKind::TooLarge) {
      EXPECT_EQ(got.error().message(), "the answer is larger than 1048576 bytes") << r.name;
    }
  }

  FakeServer server;
  server.on("GET", "/exact", FakeReply::text(std::string(kCap, 'z')));
  Request exact = Request::get(server.url("/exact"));
  exact.max_body = kCap;
  auto whole = HttpClient().send(exact);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), kCap);
}

TEST(HttpClient, AnswerKindsSetTheirCapAndIdleLimit) {
  Request r = Request::get("http://127.0.0.1:1/");
  r.with_limits(answer_limits(AnswerKind::Transcript));
  EXPECT_EQ(r.max_body, answer_limits(AnswerKind::Transcript).max_body);
  EXPECT_EQ(r.idle_timeout, answer_limits(AnswerKind::Transcript).idle);
  r.idle_timeout = 5ms;
  r.with_limits(answer_limits(AnswerKind::Account));
  EXPECT_EQ(r.idle_timeout, 5ms);
}

// An owner's cancel that is a flag reaches a request that waits on a silent server.
TEST(HttpClient, CancelPredicateEndsAWaitingRequest) {
  FakeServer server;
  server.on("GET", "/silent", FakeReply::silent());
  std::atomic<bool> flag = false;
  std::jthread canceller([&] {
    server.wait_for_requests(1, 5000ms);
    std::this_thread::sleep_for(100ms);
    flag = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = HttpClient().send(Request::get(server.url("/silent")).with_cancel_when([&] { return flag.load(); }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);

  auto before = HttpClient().send(Request::get(server.url("/silent")).with_cancel_when([] { return true; }));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, CredentialsWithControlBytesAreRefused) {
  struct Row {
    const char* name;
    Header header;
    bool refused;
  };
  const Row rows[] = {
      {"key with SOH", {"Authorization", "Bearer sk-\x01tail"}, true},
      {"key with a tab", {"x-api-key", "sk-\tx"}, true},
      {"key with unit separator", {"xi-api-key", "k\x1f"}, true},
      {"key with DEL", {"Authorization", "Token k\x7f"}, true},
      {"secret header with ESC", {"X-Token", "a\x1b[0m", true}, true},
      {"plain key", {"Authorization", "Bearer sk-123_ABC"}, false},
      {"tab in an ordinary header", {"X-Note", "a\tb"}, false},
  };
  for (const auto& r : rows) {
    FakeServer server;
    server.on("GET", "/x", FakeReply::text("ok"));
    Request request = Request::get(server.url("/x"));
    request.headers.push_back(r.header);
    auto got = HttpClient().send(request);
    EXPECT_EQ(!got.has_value(), r.refused) << r.name;
    EXPECT_EQ(server.requests().empty(), r.refused) << r.name;
    if (r.refused && !got) {
      EXPECT_EQ(got.error().kind, HttpErrorKind::Other) << r.name;
      EXPECT_NE(got.error().message().find("control byte"), std::string::npos) << r.name;
      EXPECT_EQ(got.error().message().find(r.header.value), std::string::npos) << r.name;
    }
  }
}

}  // namespace
}  // namespace vorbellix::net
