/*
 * Finds out within a time limit whether an X server really answers, so that a hung one is reported
 * as an error instead of blocking whoever connects next. The display name is parsed into an
 * address, the address becomes a list of sockets to try, and each is connected to and sent a
 * set-up request under one shared deadline. Only silence counts as failure: a bad name or a
 * refused connection passes. A separate guard covers a connection already open, shutting its
 * socket down from a thread of its own unless it is disarmed in time.
 */
#include "platform/linux/x11_reach.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace vorbellix::platform::linux_x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no timeout at all. Part milliseconds
// are cut off, so 0.6 ms left gives 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A socket address to try, in order.
struct Target {
  int family = AF_UNIX;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::vector<Target> local_targets(const XAddress& a) {
  std::vector<Target> out;
  auto add_unix = [&out](std::string_view path, bool abstract) {
    Target t;
    auto* un = reinterpret_cast<sockaddr_un*>(&t.addr);
    un->sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // A path that does not fit is left out, not cut short. One byte stays free, which a file path
    // needs for its terminator.
    if (path.size() + offset >= sizeof un->sun_path) return;
    std::memcpy(un->sun_path + offset, path.data(), path.size());
    // An abstract name starts with a zero byte, already there from the zeroed address, and its
    // length must be exact, as trailing zeros would belong to the name. A file path counts its
    // terminator instead. For display 0 the path has 17 characters, so both lengths are the offset
    // of sun_path plus 18.
    t.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    out.push_back(t);
  };
  if (!a.socket_path.empty()) {
    add_unix(a.socket_path, false);
    return out;
  }
  const std::string path = fmt::format("/tmp/.X11-unix/X{}", a.display);
  add_unix(path, true);
  add_unix(path, false);
  return out;
}

std::vector<Target> tcp_targets(const XAddress& a) {
  std::vector<Target> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(6000 + a.display);
  // A failed lookup gives an empty list, which the caller treats like a host where nobody listens.
  if (::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  for (addrinfo* i = found; i; i = i->ai_next) {
    if (i->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Target t;
    t.family = i->ai_family;
    std::memcpy(&t.addr, i->ai_addr, i->ai_addrlen);
    t.len = i->ai_addrlen;
    out.push_back(t);
  }
  ::freeaddrinfo(found);
  return out;
}

// Nobody lets the search go on to the next address; Silent ends it.
enum class Reach { Answered, Nobody, Silent };

// Connects without blocking past the deadline. A local socket whose queue is full refuses a
// non-blocking connect with EAGAIN until the server takes a connection: that is retried.
Reach connect_by(int fd, const Target& t, Clock::time_point deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) return Reach::Answered;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && t.family == AF_UNIX) {
      if (remaining_ms(deadline) == 0) return Reach::Silent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (errno != EINPROGRESS) return Reach::Nobody;
    break;
  }
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Reach::Silent;
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // A socket turns writable when its connection fails too; SO_ERROR tells the two apart.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Reach::Nobody;
  return Reach::Answered;
}

// Sends a connection set-up with no authorization and waits for the first byte of the answer.
Reach ask_for_setup(int fd, Clock::time_point deadline) {
  // Little-endian, protocol 11.0, empty authorization name and data.
  static constexpr unsigned char kSetup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t sent = 0;
  while (sent < sizeof kSetup) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the process.
    const ssize_t n = ::send(fd, kSetup + sent, sizeof kSetup - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return Reach::Silent;
      continue;
    }
    // Closed by the server: it is alive, and Xlib will hear the same.
    return Reach::Answered;
  }
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    // A hang-up wakes poll as well, so a server that closes the connection counts as having
    // answered.
    return n > 0 ? Reach::Answered : Reach::Silent;
  }
}

}  // namespace

std::optional<XAddress> parse_x_display(std::string_view name) {
  // The last colon separates the display, so a host may hold colons itself: "::1:0" gives host
  // "::1" and display 0.
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  XAddress a;
  std::string_view host = name.substr(0, colon);
  std::string_view rest = name.substr(colon + 1);
  // "tcp/host" and "unix/host" name the protocol first.
  if (const auto slash = host.find('/'); slash != std::string_view::npos && host.front() != '/') {
    const std::string_view protocol = host.substr(0, slash);
    host = host.substr(slash + 1);
    if (protocol == "unix") host = "unix";
  }
  if (!host.empty() && host.front() == '/') a.socket_path = std::string(host);
  else a.host = std::string(host);
  // The screen number is dropped: "1.0" leaves display 1.
  rest = rest.substr(0, rest.find('.'));
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), a.display);
  // from_chars accepts a minus sign and stops at the first non-digit, so "-1" and "1x" need checks
  // of their own.
  if (ec != std::errc{} || end != rest.data() + rest.size() || rest.empty() || a.display < 0) return std::nullopt;
  return a;
}

std::string x_server_silent_text(std::string_view name, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Whole seconds read as such: 2000 gives "2s", 1500 gives "1500ms".
  const std::string amount = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return fmt::format(
      "the X display {} did not answer within {}: its X server is hung or stopped; restart the X session, or set "
      "DISPLAY to a running X server, then turn the shortcuts on again",
      name, amount);
}

std::expected<void, std::string> await_x_server(std::string_view name, std::chrono::milliseconds limit) {
  const auto address = parse_x_display(name);
  // A name Xlib cannot use either fails there at once.
  if (!address) return {};
  const auto deadline = Clock::now() + limit;
  const bool local = address->host.empty() || address->host == "unix" || !address->socket_path.empty();
  const std::vector<Target> targets = local ? local_targets(*address) : tcp_targets(*address);
  for (const Target& t : targets) {
    Fd fd(::socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) continue;
    Reach r = connect_by(fd.get(), t, deadline);
    if (r == Reach::Nobody) continue;
    // The kernel can complete a connect for a server that is hung, so only a reply to the set-up
    // proves it alive.
    if (r == Reach::Answered) r = ask_for_setup(fd.get(), deadline);
    if (r == Reach::Answered) return {};
    return std::unexpected(x_server_silent_text(name, limit));
  }
  // Success here does not promise a running server, only that none kept us waiting.
  return {};
}

ConnectionDeadline::ConnectionDeadline(int fd, std::chrono::milliseconds limit) {
  watch_ = std::jthread([this, fd, limit] {
    std::unique_lock<std::mutex> l(m_);
    // The predicate also catches a disarm that came before this thread began to wait.
    if (cv_.wait_for(l, limit, [this] { return disarmed_; })) return;
    fired_ = true;
    ::shutdown(fd, SHUT_RDWR);
  });
}

// Once this returns, the thread has ended and can no longer touch the descriptor, so the caller
// must keep it open until then. True means the limit ran out first and the connection was shut
// down. A repeated call gives the same answer.
bool ConnectionDeadline::disarm() {
  {
    std::lock_guard<std::mutex> l(m_);
    disarmed_ = true;
    cv_.notify_all();
  }
  if (watch_.joinable()) watch_.join();
  return fired_;
}

ConnectionDeadline::~ConnectionDeadline() { (void)disarm(); }

}  // namespace vorbellix::platform::linux_x11
