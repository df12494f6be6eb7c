#include "net/loopback.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace vorbellix::net {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
constexpr auto kStartLimit = std::chrono::seconds(5);

}  // namespace

struct LoopbackListener::Impl {
  LoopbackHandler handler;
  httplib::Server server;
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
    s.set_keep_alive_max_count(1);
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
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
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vorbellix::net
