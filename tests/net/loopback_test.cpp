#include "net/loopback.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vorbellix::net {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackListener, ReceivesTheAwaitedRequest) {
  auto listener = LoopbackListener::bind([](const LoopbackRequest& r) {
    LoopbackReply reply;
    if (r.path == "/favicon.ico") {
      reply.status = 404;
      reply.done = false;
      return reply;
    }
    reply.content_type = "text/html; charset=utf-8";
    reply.body = "<p>connected</p>";
    return reply;
  });
  ASSERT_TRUE(listener) << listener.error().message();
  auto& l = **listener;
  EXPECT_GT(l.port(), 0);

  HttpClient client;
  auto favicon = client.send(Request::get(l.url() + "/favicon.ico"));
  ASSERT_FALSE(favicon);
  EXPECT_EQ(favicon.error().status, 404);

  std::jthread browser([&] {
    std::this_thread::sleep_for(50ms);
    auto page = client.send(Request::get(l.url() + "/?code=a%2Fb&state=s1"));
    EXPECT_TRUE(page);
    if (page) {
      EXPECT_EQ(page->body, "<p>connected</p>");
      EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
    }
  });
  auto got = l.wait(5000ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->method, "GET");
  EXPECT_EQ(got->path, "/");
  EXPECT_EQ(got->target, "/?code=a%2Fb&state=s1");
  EXPECT_EQ(got->query, "code=a%2Fb&state=s1");
  browser.join();
  l.stop();
  auto after = client.send(Request::get(l.url() + "/"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, HttpErrorKind::Connect);
}

TEST(LoopbackListener, WaitEnds) {
  auto listener = LoopbackListener::bind([](const LoopbackRequest&) { return LoopbackReply{}; });
  ASSERT_TRUE(listener) << listener.error().message();
  auto timed = (*listener)->wait(100ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, HttpErrorKind::Timeout);

  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*listener)->stop();
  });
  auto stopped = (*listener)->wait(5000ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Cancelled);
}

TEST(LoopbackListener, GivenPortInUseIsAnError) {
  auto first = LoopbackListener::bind([](const LoopbackRequest&) { return LoopbackReply{}; });
  ASSERT_TRUE(first);
  auto second = LoopbackListener::bind([](const LoopbackRequest&) { return LoopbackReply{}; }, (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "could not listen on 127.0.0.1 port " + std::to_string((*first)->port()));
}

}  // namespace
}  // namespace vorbellix::net
