#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/threads.hpp"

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

// No pool whose every thread a few silent peers could occupy: each connection runs at once on a
// thread of its own, and the server's cap bounds how many of them are serving.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    threads_.start("loopback", [fn = std::move(fn)](std::stop_token) { fn(); });
  }
  void shutdown() override { threads_.join(); }

 private:
  core::threads::Workers threads_;
};

class BoundedServer final : public httplib::Server {
 public:
  BoundedServer() {
    new_task_queue = [] { return new ThreadPerConnection(); };
  }

  // The library listens with a backlog of 5: a burst of connections would overflow it and leave the
  // browser's own connection waiting for its retransmission. Listening again only resizes it.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Ends the exchange of every connection still open (the server's own stop only ends accepting).
  void drop_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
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
      // A socket is shut down only while it is listed, so never after it was closed and its number reused.
      if (open_.size() >= kMaxConnections) {
        ::shutdown(open_.front(), SHUT_RDWR);
        open_.pop_front();
      }
      open_.push_back(sock);
    }
    BoundedStream stream(sock, Clock::now() + kDeadline, kMaxHead + kMaxBody);
    bool closed = false;
    const bool served = process_request(stream, true, closed, [](httplib::Request&) {});
    {
      std::lock_guard lock(mutex_);
      if (const auto it = std::find(open_.begin(), open_.end(), sock); it != open_.end()) open_.erase(it);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  std::mutex mutex_;
  std::deque<int> open_;  // oldest first
  bool stopping_ = false;
};

}  // namespace

struct LoopbackListener::Impl {
  LoopbackHandler handler;
  BoundedServer server;
  std::thread thread;
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<LoopbackRequest> awaited;
  bool stopped = false;

  void serve(const httplib::Request& req, httplib::Response& res) {
    LoopbackRequest in;
    in.method = req.method;
    in.target = req.target;
    in.path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) in.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) in.headers.push_back(Header{name, value});
    in.body = req.body;

    LoopbackReply reply;
    try {
      reply = handler(in);
    } catch (...) {
      reply = LoopbackReply{500, "text/plain; charset=utf-8", "internal error", {}, false};
    }
    res.status = reply.status;
    for (const auto& h : reply.headers) res.set_header(h.name, h.value);
    res.set_content(reply.body, reply.content_type);
    if (!reply.done) return;
    {
      std::lock_guard lock(mutex);
      awaited.push_back(std::move(in));
    }
    arrived.notify_all();
  }
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind(LoopbackHandler handler, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  Impl* self = impl.get();
  const auto route = [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res); };
  try {
    auto& s = impl->server;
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
      if (bound <= 0)
        return std::unexpected(HttpError::of(HttpErrorKind::Other, "could not listen on 127.0.0.1 on a free port"));
      impl->port = static_cast<std::uint16_t>(bound);
    } else {
      if (!s.bind_to_port("127.0.0.1", port))
        return std::unexpected(HttpError::of(HttpErrorKind::Other, fmt::format("could not listen on 127.0.0.1 port {}", port)));
      impl->port = port;
    }
    s.widen_backlog();
    impl->thread = std::thread([self] { self->server.listen_after_bind(); });
  } catch (const std::exception& e) {
    return std::unexpected(HttpError::of(HttpErrorKind::Other, fmt::format("could not start the listener: {}", e.what())));
  }
  // stop() is only effective once the accept loop runs.
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (!impl->server.is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(impl)));
}

LoopbackListener::~LoopbackListener() { stop(); }

std::uint16_t LoopbackListener::port() const { return impl_->port; }

std::string LoopbackListener::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

Result<LoopbackRequest> LoopbackListener::wait(milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  const bool got = impl_->arrived.wait_for(lock, limit, [&] { return !impl_->awaited.empty() || impl_->stopped; });
  if (!impl_->awaited.empty()) {
    LoopbackRequest r = std::move(impl_->awaited.front());
    impl_->awaited.pop_front();
    return r;
  }
  if (got) return std::unexpected(HttpError::of(HttpErrorKind::Cancelled, "the listener was stopped"));
  return std::unexpected(
      HttpError::of(HttpErrorKind::Timeout, fmt::format("no request arrived within {} ms", limit.count())));
}

void LoopbackListener::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->arrived.notify_all();
  impl_->server.stop();
  impl_->server.drop_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vorbellix::net
