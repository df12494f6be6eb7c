// The loopback listener's HTTP server on cpp-httplib. This file is the listener module, a shared
// library of its own that net/loopback.cpp opens when the first listener starts, so that
// libcpp-httplib, and the OpenSSL initialisation its constructor runs, are not loaded at start.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "net/internal/loopback_module.hpp"

namespace vorbellix::net {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
// The request line and headers: the library caps each line but not their number.
constexpr std::size_t kMaxHead = 64 << 10;
constexpr auto kStartLimit = std::chrono::seconds(5);
constexpr auto kDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 16;

using Clock = std::chrono::steady_clock;

// A connection's socket under its deadline: every wait ends by then, and reading stops once the
// peer has sent more than one request may hold (a chunked body is not held to the payload limit).
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, Clock::time_point deadline, std::size_t budget) : fd_(fd), deadline_(deadline), budget_(budget) {}

  bool is_readable() const override { return next_ != end_ || ready(POLLIN); }
  bool is_writable() const override { return ready(POLLOUT); }

  // The library reads a request's head a byte at a time: those reads are served from a buffer.
  ssize_t read(char* ptr, size_t size) override {
    if (next_ == end_) {
      if (budget_ == 0 || !ready(POLLIN)) return -1;
      ssize_t n;
      do n = ::recv(fd_, buffer_, std::min(sizeof buffer_, budget_), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      budget_ -= static_cast<std::size_t>(n);
      next_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - next_);
    std::memcpy(ptr, buffer_ + next_, n);
    next_ += n;
    return static_cast<ssize_t>(n);
  }

  // Never blocking past the deadline: a peer that does not read its answer is dropped then.
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!ready(POLLOUT)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // A hang-up or error also counts as ready: the following call reports it.
  bool ready(short events) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = "";
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  int fd_;
  Clock::time_point deadline_;
  std::size_t budget_;
  char buffer_[4096];
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

// The place in accept order of the connection this thread serves (0 on other threads).
thread_local std::uint64_t accepted_as = 0;

// No pool whose every thread a few silent peers could occupy: each connection runs at once on a
// thread of its own (the host's), and the server's cap bounds how many of them are serving. The
// library enqueues connections in the order it accepted them; each thread learns its place before
// its exchange runs, since threads may start in any order.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(loopback_module::Host& host) : host_(host) {}
  void enqueue(std::function<void()> fn) override {
    host_.start_connection([place = ++accepted_, fn = std::move(fn)] {
      accepted_as = place;
      fn();
    });
  }
  void shutdown() override { host_.join_connections(); }

 private:
  loopback_module::Host& host_;
  std::uint64_t accepted_ = 0;  // the accepting thread's alone
};

class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(loopback_module::Host& host) {
    new_task_queue = [&host] { return new ThreadPerConnection(host); };
  }

  // The library listens with a backlog of 5: a burst of connections would overflow it and leave the
  // browser's own connection waiting for its retransmission. Listening again only resizes it.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Ends the exchange of every connection still open (the server's own stop only ends accepting).
  void drop_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [place, fd] : open_) ::shutdown(fd, SHUT_RDWR);
    open_.clear();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(sock);
        return false;
      }
      // Past the cap the connection accepted first goes, whichever thread started first: under
      // load a crowd of idle peers' threads may start after the one real request's. A socket is
      // shut down only while it is listed, so never after it was closed and its number reused.
      if (open_.size() >= kMaxConnections) {
        if (open_.begin()->first > accepted_as) {
          ::close(sock);
          return false;
        }
        ::shutdown(open_.begin()->second, SHUT_RDWR);
        open_.erase(open_.begin());
      }
      open_.emplace(accepted_as, sock);
    }
    BoundedStream stream(sock, Clock::now() + kDeadline, kMaxHead + kMaxBody);
    bool closed = false;
    const bool served = process_request(stream, true, closed, [](httplib::Request&) {});
    {
      std::lock_guard lock(mutex_);
      if (const auto it = open_.find(accepted_as); it != open_.end() && it->second == sock) open_.erase(it);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  std::mutex mutex_;
  std::map<std::uint64_t, int> open_;  // the listed sockets by their place in accept order, oldest first
  bool stopping_ = false;
};

class HttplibLoopbackServer final : public loopback_module::Server {
 public:
  explicit HttplibLoopbackServer(loopback_module::Host& host) : host_(host), server_(host) {}
  ~HttplibLoopbackServer() override { stop(); }
  HttplibLoopbackServer(const HttplibLoopbackServer&) = delete;
  HttplibLoopbackServer& operator=(const HttplibLoopbackServer&) = delete;

  loopback_module::Listening listen(std::uint16_t port) override {
    const auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    loopback_module::Listening out;
    try {
      auto& s = server_;
      s.Get(".*", route);
      s.Post(".*", route);
      s.Put(".*", route);
      s.Patch(".*", route);
      s.Delete(".*", route);
      s.Options(".*", route);
      s.set_payload_max_length(kMaxBody);
      // The library's default also sets SO_REUSEPORT, which would let a second listener share the port
      // and take the browser's redirect.
      s.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      });
      if (port == 0) {
        const int bound = s.bind_to_any_port("127.0.0.1");
        if (bound <= 0) return out;
        out.port = static_cast<std::uint16_t>(bound);
      } else {
        if (!s.bind_to_port("127.0.0.1", port)) return out;
        out.port = port;
      }
      s.widen_backlog();
      thread_ = std::thread([this] { server_.listen_after_bind(); });
    } catch (const std::exception& e) {
      return loopback_module::Listening{0, e.what()};
    }
    // stop() is only effective once the accept loop runs.
    const auto until = Clock::now() + kStartLimit;
    while (!server_.is_running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return out;
  }

  void stop() override {
    std::lock_guard lock(stop_mutex_);
    server_.stop();
    server_.drop_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    LoopbackRequest in;
    in.method = req.method;
    in.target = req.target;
    in.path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) in.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) in.headers.push_back(Header{name, value});
    in.body = req.body;
    const LoopbackReply reply = host_.serve(std::move(in));
    res.status = reply.status;
    for (const auto& h : reply.headers) res.set_header(h.name, h.value);
    res.set_content(reply.body, reply.content_type);
  }

  loopback_module::Host& host_;
  BoundedServer server_;
  std::mutex stop_mutex_;  // one stop at a time joins the accepting thread
  std::thread thread_;
};

}  // namespace

}  // namespace vorbellix::net

extern "C" VX_LOOPBACK_MODULE_EXPORT vorbellix::net::loopback_module::Server* vorbellix_loopback_server_new(
    vorbellix::net::loopback_module::Host* host) {
  if (!host) return nullptr;
  try {
    return new vorbellix::net::HttplibLoopbackServer(*host);
  } catch (...) {
    return nullptr;
  }
}
