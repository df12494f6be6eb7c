// The loopback listener as the rest of the program holds it: the awaited requests and the waiting
// are here, the HTTP server is in the listener module (libvorbellix-loopback.so, which links
// cpp-httplib), opened when the first listener starts. Linked, libcpp-httplib was loaded at every
// start, and its constructor initialised OpenSSL's libssl (configuration, every error string) in a
// process that listens only while the user signs in to a calendar.
#include "net/loopback.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/own_module.hpp"
#include "core/threads.hpp"
#include "core/try.hpp"
#include "net/internal/loopback_module.hpp"

namespace vorbellix::net {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::net::loopback";

using LoopbackEntry = decltype(&vorbellix_loopback_server_new);

// The module at the first of `candidates` that exists, opened and its entry point found.
std::expected<LoopbackEntry, std::string> open_loopback_module(const std::vector<std::filesystem::path>& candidates) {
  static constexpr core::own_module::Module kModule{"listener", loopback_module::kLoopbackModuleFile,
                                                    loopback_module::kLoopbackModuleEntry, VX_HTTPLIB_PACKAGE};
  return reinterpret_cast<LoopbackEntry>(VX_TRY(core::own_module::open(kModule, candidates)));
}

std::vector<std::filesystem::path> loopback_module_places() {
#ifdef VX_LOOPBACK_MODULE_PATH
  return core::own_module::places(loopback_module::kLoopbackModuleFile, VX_LOOPBACK_MODULE_PATH);
#else
  return core::own_module::places(loopback_module::kLoopbackModuleFile, nullptr);
#endif
}

// The process's module: opened by the first listener, tried once; its entry (or its error) is kept.
const std::expected<LoopbackEntry, std::string>& process_loopback_module() {
  static const auto opened = [] {
    auto module = open_loopback_module(loopback_module_places());
    if (module) core::log::info(kTarget, "listener module opened");
    else core::log::warn(kTarget, "no loopback listener can start: {}", module.error());
    return module;
  }();
  return opened;
}

HttpError listener_failure(std::string why) {
  return HttpError::of(HttpErrorKind::Other, fmt::format("could not start the listener: {}", why));
}

}  // namespace

// Shared with the server's threads: `awaited` and `stopped` are read and written under `mutex`;
// `handler`, `server` and `port` are set before the server listens and only read after.
struct LoopbackListener::Impl final : loopback_module::Host {
  LoopbackHandler handler;
  // Declared before the server, so that the server is destroyed (stopped) first.
  core::threads::Workers connections;
  std::unique_ptr<loopback_module::Server> server;
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<LoopbackRequest> awaited;
  bool stopped = false;

  LoopbackReply serve(LoopbackRequest in) override {
    LoopbackReply reply;
    try {
      reply = handler(in);
    } catch (...) {
      reply = LoopbackReply{500, "text/plain; charset=utf-8", "internal error", {}, false};
    }
    if (!reply.done) return reply;
    {
      std::lock_guard lock(mutex);
      awaited.push_back(std::move(in));
    }
    arrived.notify_all();
    return reply;
  }

  void start_connection(std::function<void()> body) override {
    connections.start("loopback", [body = std::move(body)](std::stop_token) { body(); });
  }

  void join_connections() override { connections.join(); }
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

Result<std::unique_ptr<LoopbackListener::Impl>> listen_through(const std::expected<LoopbackEntry, std::string>& module,
                                                              LoopbackHandler handler, std::uint16_t port) {
  if (!module) return std::unexpected(listener_failure(module.error()));
  auto impl = std::make_unique<LoopbackListener::Impl>();
  impl->handler = std::move(handler);
  impl->server.reset((*module)(impl.get()));
  if (!impl->server) return std::unexpected(listener_failure("the listener module could not make its server"));
  const auto listening = impl->server->listen(port);
  if (!listening.thrown.empty()) return std::unexpected(listener_failure(listening.thrown));
  if (listening.port == 0) {
    if (port == 0)
      return std::unexpected(HttpError::of(HttpErrorKind::Other, "could not listen on 127.0.0.1 on a free port"));
    return std::unexpected(HttpError::of(HttpErrorKind::Other, fmt::format("could not listen on 127.0.0.1 port {}", port)));
  }
  impl->port = listening.port;
  return impl;
}

}  // namespace

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind(LoopbackHandler handler, std::uint16_t port) {
  auto impl = VX_TRY(listen_through(process_loopback_module(), std::move(handler), port));
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(impl)));
}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind_with_module(
    const std::vector<std::filesystem::path>& module_candidates, LoopbackHandler handler, std::uint16_t port) {
  auto impl = VX_TRY(listen_through(open_loopback_module(module_candidates), std::move(handler), port));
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
  impl_->server->stop();
}

}  // namespace vorbellix::net
