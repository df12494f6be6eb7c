// The sign-in listener's answers, byte for byte: first as the answer to one request line, then over
// TCP as a browser and stray local programs meet it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/oauth.hpp"
#include "fakes/loopback_peer.hpp"

namespace vorbellix::calendar {
namespace {

using namespace std::chrono_literals;
using Outcome = std::optional<std::expected<std::string, std::string>>;

// The dash and the Cyrillic letters take more than one byte each, so the Content-Length in
// kPageAnswer, built from size(), is a byte count larger than the number of characters.
const std::string kPage = "<p>Verbunden — Подключено</p>";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
const std::string kPageAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(kPage.size()) +
    "\r\n\r\n" + kPage;

// A bare string in a row stands for a received code; an error has to go through std::unexpected,
// or it would be compared as a code.
std::expected<std::string, std::string> failed(std::string_view text) { return std::unexpected(std::string(text)); }

// Outcome has three states: nothing means the wait goes on, a value is the decoded code, an error
// ends the sign-in.
TEST(SignInListener, TheAnswerToEachRequestLine) {
  struct Row {
    const char* line;
    std::string bytes;
    Outcome outcome;
  };
  // The code is percent-decoded (a%2Fb gives a/b), and an empty code= still counts as a code,
  // while a missing one is an error. A matching first state is not enough when a second one
  // differs.
  const Row rows[] = {
      {"GET /favicon.ico HTTP/1.1\r\n", kNotFound, std::nullopt},
      {"", kNotFound, std::nullopt},
      {"GET /?state=s1&code=a%2Fb HTTP/1.1\r\n", kPageAnswer, "a/b"},
      {"GET /?state=s1&code= HTTP/1.1\r\n", kPageAnswer, ""},
      {"GET /?state=s1 HTTP/1.1\r\n", kPageAnswer, failed(kNoCodeText)},
      {"GET /?state=s1&state=s2&code=c HTTP/1.1\r\n", kPageAnswer, failed(kMismatchText)},
      {"GET /?error=access_denied&state=s1 HTTP/1.1\r\n", kPageAnswer, failed("the sign-in page said access_denied")},
      // Only the page that knows the sign-in's state ends it with a text of its choosing.
      {"GET /?error=access_denied HTTP/1.1\r\n", kNotFound, std::nullopt},
      {"GET /?error=access_denied&state=guess HTTP/1.1\r\n", kNotFound, std::nullopt},
      {"GET/?state=s1&code=c\r\n", kPageAnswer, failed(kNotHttpText)},
      {"state=", kPageAnswer, failed(kNotHttpText)},
      {"GET /state=s1 HTTP/1.1\r\n", kPageAnswer, failed(kMismatchText)},
      // The line, not the target, is what is looked at first.
      {"GET /?code=c HTTP/1.1 state=s1\r\n", kPageAnswer, failed(kMismatchText)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const RedirectAnswer a = redirect_answer(r.line, "s1", kPage);
    EXPECT_EQ(a.bytes, r.bytes);
    EXPECT_EQ(a.outcome, r.outcome);
  }
}

// ---- over TCP ----------------------------------------------------------------------------------------

int connect_to(std::uint16_t port) {
  const int fd = testing::connect_loopback(port);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  // After 20 s of silence recv gives up, so a listener that neither answers nor closes fails the
  // comparison instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// MSG_NOSIGNAL turns a send to a closed connection into a failed expectation; without it SIGPIPE
// would end the whole test process.
void send_text(int fd, std::string_view text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the listener sends until it closes its side.
std::string answer_of(int fd) {
  std::string out;
  char buf[4096];
  // Both the peer's close (0) and an error or timeout (-1) end the loop, and what came before is
  // kept.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One request on a connection of its own: the bytes that came back.
std::string round_trip(std::uint16_t port, std::string_view request, bool close_after = false) {
  const int fd = connect_to(port);
  send_text(fd, request);
  // Closing the sending half alone lets the listener see the end of input while the answer can
  // still be read here.
  if (close_after) ::shutdown(fd, SHUT_WR);
  std::string got = answer_of(fd);
  ::close(fd);
  return got;
}

TEST(SignInListener, ServesBrowsersAndStrangersOverTcp) {
  struct Row {
    const char* name;
    std::function<void(std::uint16_t port)> peers;
    std::expected<std::string, std::string> outcome;
  };
  const std::string browser_headers = "Host: 127.0.0.1\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
  const Row rows[] = {
      {"the favicon gets the 404, then the redirect the page, with headers after the line",
       [&](std::uint16_t port) {
         // round_trip returns once the listener has closed the connection, so the 404 is complete
         // before the redirect goes out on a second one.
         EXPECT_EQ(round_trip(port, "GET /favicon.ico HTTP/1.1\r\n" + browser_headers), kNotFound);
         EXPECT_EQ(round_trip(port, "GET /?state=s1&code=4%2Fx HTTP/1.1\r\n" + browser_headers), kPageAnswer);
       },
       "4/x"},
      {"a request line with no headers at all is answered",
       [&](std::uint16_t port) { EXPECT_EQ(round_trip(port, "GET /?state=s1&code=c HTTP/1.1\r\n"), kPageAnswer); }, "c"},
      {"a line cut off by the peer's close counts as the line",
       [&](std::uint16_t port) { EXPECT_EQ(round_trip(port, "GET /?state=s1&code=z HTTP/1.1", true), kPageAnswer); },
       "z"},
      {"a one-word line gets the page and ends the wait",
       [&](std::uint16_t port) { EXPECT_EQ(round_trip(port, "GET/?state=s1\r\n"), kPageAnswer); }, failed(kNotHttpText)},
      {"an error without the state is a stranger's: 404, and the wait goes on",
       [&](std::uint16_t port) {
         EXPECT_EQ(round_trip(port, "GET /?error=access_denied HTTP/1.1\r\n"), kNotFound);
         EXPECT_EQ(round_trip(port, "GET /?error=access_denied&state=s1 HTTP/1.1\r\n"), kPageAnswer);
       },
       failed("the sign-in page said access_denied")},
      {"silent and half-sent connections do not hold the browser",
       [&](std::uint16_t port) {
         // Twenty connections stay open, five of them with an unfinished line, until the browser
         // has its page; a listener that read them one after another would be stuck on the first.
         std::vector<int> strangers;
         for (int i = 0; i < 20; ++i) strangers.push_back(connect_to(port));
         for (int i = 0; i < 5; ++i) send_text(strangers[static_cast<std::size_t>(i)], "GET /?st");
         EXPECT_EQ(round_trip(port, "GET /?state=s1&code=c HTTP/1.1\r\n" + browser_headers), kPageAnswer);
         for (const int fd : strangers) ::close(fd);
       },
       "c"},
      {"a line that is not UTF-8 ends the wait",
       [&](std::uint16_t port) { EXPECT_EQ(round_trip(port, "GET /?state=\xff HTTP/1.1\r\n"), ""); },
       failed(kNotUtf8Text)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The port exists before the peers start, so they may connect before wait_for_redirect has
    // begun.
    auto waiter = RedirectWait::bind_loopback("s1", kPage);
    ASSERT_TRUE(waiter) << waiter.error();
    const std::uint16_t port = (*waiter)->port();
    // The wait blocks this thread, so the peers need one of their own; r and port outlive it
    // because it is joined within the same iteration.
    std::jthread peers([&] { r.peers(port); });
    EXPECT_EQ((*waiter)->wait_for_redirect(30s), r.outcome);
    peers.join();
    // The waiter object is still alive here, so it is the end of the wait that closes the port,
    // not the destructor.
    EXPECT_EQ(testing::connect_loopback(port), -1) << "the listener is closed once the wait is over";
  }
}

// Nobody connects, so the 300 ms run out and the result is an error of its own.
TEST(SignInListener, NoBrowserEndsTheWaitAtItsDeadline) {
  auto waiter = RedirectWait::bind_loopback("s1", kPage);
  ASSERT_TRUE(waiter) << waiter.error();
  EXPECT_EQ((*waiter)->wait_for_redirect(300ms), failed(kBrowserLateText));
}

}  // namespace
}  // namespace vorbellix::calendar
