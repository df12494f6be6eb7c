// The sign-in's listener: a TCP socket on 127.0.0.1 that answers each connection's request line
// with fixed bytes (redirect_answer) and ends the wait at the first line that settles the sign-in.
// Only the first line of a request is read; what a browser sends after it (headers, a body) is read
// and dropped only after the answer, so that closing with unread bytes does not reset the
// connection before the browser has the page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include "calendar/oauth.hpp"
#include "core/fs.hpp"
#include "text/utf8.hpp"

namespace vorbellix::calendar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr auto kLineTime = std::chrono::seconds(10);
// How long an answered connection is read and dropped before it is closed, at most.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxLingerBytes = 64 * 1024;
constexpr std::size_t kMaxOpen = 16;

std::string os_text(int code) { return core::fs::io_text(std::error_code(code, std::system_category())); }

// One accepted connection: reading its request line, then, once answered, lingering.
struct Peer {
  int fd = -1;
  Clock::time_point until;
  std::string line;
  bool answered = false;
  std::size_t dropped = 0;
};

void send_all(int fd, std::string_view bytes, Clock::time_point until) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
      continue;
    }
    return;  // the peer went: a failed answer does not matter
  }
}

// The connections of one wait; every one still open is closed when it goes.
class Peers {
 public:
  ~Peers() {
    for (const Peer& p : peers_) ::close(p.fd);
  }
  std::deque<Peer>& all() { return peers_; }

  void add(int fd, Clock::time_point now) {
    const auto reading = std::ranges::count_if(peers_, [](const Peer& p) { return !p.answered; });
    if (static_cast<std::size_t>(reading) >= kMaxOpen) {
      const auto oldest = std::ranges::find_if(peers_, [](const Peer& p) { return !p.answered; });
      ::close(oldest->fd);
      peers_.erase(oldest);
    }
    peers_.push_back(Peer{fd, now + kLineTime, {}, false, 0});
  }

  // Closes the connections `gone` picks.
  template <class Pred>
  void drop_if(Pred gone) {
    std::erase_if(peers_, [&](const Peer& p) {
      if (!gone(p)) return false;
      ::close(p.fd);
      return true;
    });
  }

 private:
  std::deque<Peer> peers_;
};

enum class Read { More, Line, Drop };

// Reads what the peer sent; `error` is set when the read failed (the wait ends with its text).
Read read_line(Peer& p, std::optional<int>& error) {
  char buffer[kReadBuffer];
  const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Read::More;
    error = errno;
    return Read::Drop;
  }
  if (n == 0) return Read::Line;  // closed first: what came is the line
  const std::size_t before = p.line.size();
  p.line.append(buffer, static_cast<std::size_t>(n));
  if (const auto lf = p.line.find('\n', before); lf != std::string::npos) {
    p.line.resize(lf + 1);
    return Read::Line;
  }
  return p.line.size() > kMaxLine ? Read::Drop : Read::More;
}

// Reads and drops what an answered peer still sends: true once it is done with.
bool linger_done(Peer& p) {
  char buffer[kReadBuffer];
  const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
  if (n < 0) return !(errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
  p.dropped += static_cast<std::size_t>(n);
  return n == 0 || p.dropped > kMaxLingerBytes;
}

// What one round polls, in order: the listener while the sign-in is unsettled, then every peer;
// and how long it waits at most: until the deadline or a peer's time, one second at most.
struct Round {
  std::vector<pollfd> polled;
  int wait_ms = 0;
};

Round next_round(int listener, bool settled, Peers& peers, Clock::time_point deadline, Clock::time_point now) {
  Round round;
  if (!settled) round.polled.push_back(pollfd{listener, POLLIN, 0});
  Clock::time_point wake = settled ? Clock::time_point::max() : deadline;
  for (const Peer& p : peers.all()) {
    round.polled.push_back(pollfd{p.fd, POLLIN, 0});
    wake = std::min(wake, p.until);
  }
  const auto wait_ms = std::max<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0);
  round.wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, 1'000));
  return round;
}

// What serving one ready peer came to: done with it, the failure that ends the wait, or the
// outcome its line settles the sign-in with.
struct Served {
  bool done = false;
  std::optional<std::string> failure;
  std::optional<std::expected<std::string, std::string>> outcome;
};

// An answered peer lingers; any other has its line read and, once the line is whole, answered.
Served serve_peer(Peer& p, std::string_view expected_state, std::string_view page, Clock::time_point now) {
  Served served;
  if (p.answered) {
    served.done = linger_done(p);
    return served;
  }
  std::optional<int> error;
  const Read r = read_line(p, error);
  if (error) {
    served.failure = os_text(*error);
    return served;
  }
  if (r == Read::Drop) served.done = true;
  if (r != Read::Line) return served;
  if (!text::is_valid_utf8(p.line)) {
    served.failure = std::string(kNotUtf8Text);
    return served;
  }
  RedirectAnswer answer = redirect_answer(p.line, expected_state, page);
  send_all(p.fd, answer.bytes, p.until);
  ::shutdown(p.fd, SHUT_WR);
  p.answered = true;
  p.until = now + kLinger;
  served.outcome = std::move(answer.outcome);
  return served;
}

// Takes every connection waiting on the listener; the errno of a failed accept.
std::optional<int> accept_waiting(int listener, Peers& peers, Clock::time_point now) {
  for (;;) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      peers.add(conn, now);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return errno;
  }
}

}  // namespace

RedirectWait::RedirectWait(int fd, std::uint16_t port, std::string expected_state, std::string page)
    : fd_(fd), port_(port), expected_state_(std::move(expected_state)), page_(std::move(page)) {}

RedirectWait::~RedirectWait() { close_listener(); }

void RedirectWait::close_listener() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::unique_ptr<RedirectWait>, std::string> RedirectWait::bind_loopback(std::string expected_state,
                                                                                   std::string page) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(os_text(e));
  }
  return std::unique_ptr<RedirectWait>(new RedirectWait(fd, ntohs(addr.sin_port), std::move(expected_state), std::move(page)));
}

std::expected<std::string, std::string> RedirectWait::wait_for_redirect(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  Peers peers;
  std::optional<std::expected<std::string, std::string>> result;
  const auto end_with = [&](std::string text) {
    close_listener();
    return std::expected<std::string, std::string>(std::unexpected(std::move(text)));
  };
  for (;;) {
    Clock::time_point now = Clock::now();
    peers.drop_if([&](const Peer& p) { return p.until <= now; });
    if (result) {
      if (peers.all().empty()) return *result;
    } else if (now > deadline) {
      return end_with(std::string(kBrowserLateText));
    }

    Round round = next_round(fd_, result.has_value(), peers, deadline, now);
    const int ready = ::poll(round.polled.data(), round.polled.size(), round.wait_ms);
    if (ready < 0 && errno != EINTR) return end_with(os_text(errno));
    if (ready <= 0) continue;
    now = Clock::now();

    // polled[k] and the peers are in the same order, behind the listener when it is polled.
    const std::size_t first_peer = result ? 0 : 1;
    std::vector<bool> done(peers.all().size(), false);
    for (std::size_t i = 0; i < peers.all().size(); ++i) {
      if (round.polled[first_peer + i].revents == 0) continue;
      Served served = serve_peer(peers.all()[i], expected_state_, page_, now);
      if (served.failure) return end_with(std::move(*served.failure));
      done[i] = served.done;
      if (served.outcome && !result) {
        result = std::move(served.outcome);
        close_listener();
      }
    }
    std::size_t at = 0;
    peers.drop_if([&](const Peer&) { return done[at++]; });
    if (result) peers.drop_if([](const Peer& p) { return !p.answered; });

    if (result || first_peer == 0 || round.polled[0].revents == 0) continue;
    if (const auto error = accept_waiting(fd_, peers, now)) return end_with(os_text(*error));
  }
}

}  // namespace vorbellix::calendar
