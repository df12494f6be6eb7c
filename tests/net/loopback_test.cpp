#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "fakes/loopback_peer.hpp"

namespace vorbellix::net {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackListener, ReceivesTheAwaitedRequest) {
  auto listener = LoopbackListener::bind([](const LoopbackRequest& r) {
    LoopbackReply reply;
    // With done false, the 404 answers this side request without ending the wait, so wait() below
    // returns the request for / instead.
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

  // The 50 ms pause normally lets wait() below block before the request comes. If an ASSERT leaves
  // the test early, the jthread joins in its destructor, before the client and listener it refers
  // to are destroyed.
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
  // Joined before stop(), so the page has arrived and the client is free for the next request.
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

  // Stops the listener while wait() below is normally blocked; the 5000 ms limit is long enough to
  // tell a cancellation from a timeout.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*listener)->stop();
  });
  auto stopped = (*listener)->wait(5000ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Cancelled);
}

int connect_raw(std::uint16_t port) {
  const int fd = testing::connect_loopback(port);
  // EXPECT rather than ASSERT, which gtest allows only in functions returning void; after a
  // failure the negative descriptor is still returned.
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}

// Sends `piece` over and over: true when the listener took `limit` bytes without closing the connection.
bool takes_endlessly(int fd, std::string_view head, std::string_view piece, std::size_t limit) {
  // A listener that stops reading without closing would block send() once the socket buffers fill.
  // After ten seconds send() gives up with -1 or a short count, and the function returns false.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return false;
  for (std::size_t sent = 0; sent < limit; sent += piece.size())
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return false;
  return true;
}

// Any local process can connect: peers that stay silent, crowd it or send without end neither
// keep the browser's redirect waiting nor make the listener hold what they send.
TEST(LoopbackListener, HostilePeersDoNotHoldTheListener) {
  struct Row {
    const char* name;
    std::function<std::vector<int>(std::uint16_t port)> peers;
  };
  const std::string header_line = "X-Filler: " + std::string(4000, 'a') + "\r\n";
  // One chunk of HTTP's chunked coding: the size 65,536 as hex 10000, CRLF, the bytes and CRLF,
  // 65,545 bytes in all. No zero-size chunk follows, so the body never ends.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 16, std::string(1 << 16, 'a'));
  const Row rows[] = {
      {"20 peers that sent half a request line", [](std::uint16_t port) {
         std::vector<int> fds;
         for (int i = 0; i < 20; ++i) {
           fds.push_back(connect_raw(port));
           EXPECT_EQ(::send(fds.back(), "GET /?st", 8, MSG_NOSIGNAL), 8);
         }
         return fds;
       }},
      {"200 idle connections", [](std::uint16_t port) {
         std::vector<int> fds;
         for (int i = 0; i < 200; ++i) fds.push_back(connect_raw(port));
         return fds;
       }},
      {"headers without end", [&](std::uint16_t port) {
         const int fd = connect_raw(port);
         EXPECT_FALSE(takes_endlessly(fd, "GET / HTTP/1.1\r\n", header_line, 64 << 20));
         return std::vector<int>{fd};
       }},
      {"a chunked body without end", [&](std::uint16_t port) {
         const int fd = connect_raw(port);
         EXPECT_FALSE(takes_endlessly(fd, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 64 << 20));
         return std::vector<int>{fd};
       }},
  };
  auto listener = LoopbackListener::bind([](const LoopbackRequest& r) {
    LoopbackReply reply;
    reply.body = "ok";
    reply.done = r.query == "state=s1";
    return reply;
  });
  ASSERT_TRUE(listener) << listener.error().message();
  auto& l = **listener;
  HttpClient client;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The peers' sockets stay open during the browser's request and are closed after the checks.
    const auto fds = r.peers(l.port());
    // Shorter than the time a silent peer could hold a connection's thread.
    auto page = client.send(Request::get(l.url() + "/?state=s1").with_timeout(3000ms));
    EXPECT_TRUE(page) << page.error().message();
    EXPECT_EQ(page ? page->body : "", "ok");
    EXPECT_TRUE(l.wait(0ms));
    for (const int fd : fds) ::close(fd);
  }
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
