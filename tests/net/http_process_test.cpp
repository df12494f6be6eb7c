// Requests made by the HTTP helper process (ClientOptions::own_process) give what the same requests give
// in this process, run the caller's code (redirect rules, stream handlers, cancels) here, and leave no
// HTTP library loaded in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fakes/fake_server.hpp"
#include "net/http.hpp"

namespace vorbellix::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;

HttpClient helper_client(std::optional<milliseconds> timeout = std::nullopt) {
  ClientOptions o{"Vorbellix/test", timeout, std::nullopt};
  o.own_process = true;
  return HttpClient(o);
}

// What a caller can see of an answer: equal for both ways of making the request.
std::string outcome(const Result<Response>& r) {
  // curl's text of a refused connection holds how long the attempt took, which differs between two tries.
  if (!r && r.error().kind == HttpErrorKind::Connect) return "could not connect";
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + std::to_string(r.error().status) +
                 " [" + r.error().message() + "] body " + std::to_string(r.error().body.size());
  return "answer " + std::to_string(r->status) + " " + r->url + " type " +
         std::string(r->header("Content-Type").value_or("-")) + " body " + std::to_string(r->body.size()) + " " +
         r->body.substr(0, 40);
}

bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libcurl") != std::string::npos) return true;
  return false;
}

TEST(HttpHelper, AnswersAndErrorsAreTheInProcessOnes) {
  FakeServer server;
  std::string closed_url;
  {
    FakeServer gone;
    closed_url = gone.url("/x");
  }
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  server.on("POST", "/echo", [](const testing::RecordedRequest& r) {
    return FakeReply::text(r.header("Authorization").value_or("") + "|" + r.header("User-Agent").value_or("") + "|" + r.body);
  });
  server.on("GET", "/big", FakeReply::text(big));
  server.on("GET", "/missing", FakeReply::text("not here", 404));
  server.on("POST", "/see-other", FakeReply::text("", 303).header("Location", "/result"));
  server.on("GET", "/result", FakeReply::text("result"));
  server.on("GET", "/loop", FakeReply::text("again", 302).header("Location", "/loop"));
  server.on("GET", "/slow", FakeReply::text("late").after(5000ms));

  int rule_calls = 0;
  struct Case {
    const char* name;
    std::function<Request()> request;
  };
  const std::vector<Case> cases = {
      {"a body and a credential", [&] { return Request::post(server.url("/echo"), "payload", "text/plain").bearer("t0k"); }},
      {"a large answer", [&] { return Request::get(server.url("/big")); }},
      {"a status error", [&] { return Request::get(server.url("/missing")); }},
      {"a redirect to GET", [&] { return Request::post(server.url("/see-other"), "x", "text/plain"); }},
      {"too many redirects",
       [&] {
         Request r = Request::get(server.url("/loop"));
         r.max_redirects = 2;
         return r;
       }},
      {"a redirect the rule refuses",
       [&] {
         Request r = Request::get(server.url("/loop"));
         r.redirect_allowed = [&](std::string_view to) {
           ++rule_calls;
           return to.find("/loop") == std::string_view::npos;
         };
         return r;
       }},
      {"a body larger than the cap",
       [&] {
         Request r = Request::get(server.url("/big"));
         r.max_body = 1024;
         return r;
       }},
      {"a header with a line break", [&] { return Request::get(server.url("/result")).header("X-Note", "a\r\nb: c"); }},
      {"nothing listens", [&] { return Request::get(closed_url); }},
      {"not http", [&] { return Request::get("ftp://127.0.0.1/x"); }},
      {"the time limit", [&] { return Request::get(server.url("/slow")).with_timeout(300ms); }},
  };
  const HttpClient here(ClientOptions{"Vorbellix/test", std::nullopt, std::nullopt});
  const HttpClient helper = helper_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = outcome(here.send(c.request()));
    const int rule_calls_here = rule_calls;
    EXPECT_EQ(outcome(helper.send(c.request())), expected);
    // The redirect rule is the caller's code: it ran here for the helper's request too.
    EXPECT_EQ(rule_calls, 2 * rule_calls_here);
    rule_calls = 0;
  }
  EXPECT_EQ(outcome(helper_client(200ms).send(Request::get(server.url("/slow")))),
            outcome(HttpClient(ClientOptions{"", 200ms, std::nullopt}).send(Request::get(server.url("/slow")))));
}

// Streaming through the helper is checked beside streaming in this process (http_test.cpp).

TEST(HttpHelper, CancelsEndTheHelpersRequest) {
  FakeServer server;
  server.on("GET", "/slow", FakeReply::text("late").after(10000ms));
  server.on("GET", "/silent", FakeReply::silent());

  CancelToken token;
  std::jthread canceller([&] {
    ASSERT_TRUE(server.wait_for_requests(1, 10000ms));
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = helper_client().send(Request::get(server.url("/slow")).with_cancel(token));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the request was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8000ms);
  canceller.join();

  std::atomic<bool> flag = false;
  std::jthread flagger([&] {
    ASSERT_TRUE(server.wait_for_requests(2, 10000ms));
    flag = true;
  });
  start = std::chrono::steady_clock::now();
  got = helper_client().send(Request::get(server.url("/silent")).with_cancel_when([&] { return flag.load(); }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8000ms);
  flagger.join();

  // Cancelled beforehand: no helper, no request.
  got = helper_client().send(Request::get(server.url("/slow")).with_cancel(token));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpHelper, ThisProcessNeverLoadsTheHttpLibrary) {
  if (curl_mapped()) GTEST_SKIP() << "a request made earlier in this process loaded libcurl (ctest runs this case alone)";
  FakeServer server;
  server.on("GET", "/x", FakeReply::text("fine"));
  auto sent = helper_client().send(Request::get(server.url("/x")));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->body, "fine");
  auto streamed = helper_client().stream(Request::get(server.url("/x")), StreamHandler{});
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_FALSE(curl_mapped());
}

}  // namespace
}  // namespace vorbellix::net
