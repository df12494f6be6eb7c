#include "core/runtime.hpp"

#include <asio.hpp>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/threads.hpp"

namespace vorbellix::core {

struct Runtime::Impl {
  explicit Impl(unsigned blocking) : guard(asio::make_work_guard(io)), blocking(blocking) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool blocking;
  std::vector<std::jthread> workers;
};

Runtime::Runtime(unsigned workers, unsigned blocking)
    : impl_(std::make_unique<Impl>(blocking == 0 ? 1 : blocking)) {
  for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
    impl_->workers.emplace_back([this, i](std::stop_token) {
      threads::set_current_name("vx-runtime-" + std::to_string(i));
      impl_->io.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& w : impl_->workers)
    if (w.joinable()) w.join();
  impl_->blocking.join();
}

void Runtime::spawn(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Runtime::post_blocking(std::function<void()> fn) { asio::post(impl_->blocking, std::move(fn)); }

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn, CancelToken token) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, fn = std::move(fn), token](const asio::error_code& ec) {
    if (!ec && !token.cancelled()) fn();
  });
}

void Runtime::every(std::chrono::milliseconds period, std::function<void()> fn, CancelToken token) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, period);
  auto tick = std::make_shared<std::function<void(const asio::error_code&)>>();
  std::weak_ptr<std::function<void(const asio::error_code&)>> weak = tick;
  *tick = [timer, fn = std::move(fn), token, period, weak](const asio::error_code& ec) {
    if (ec || token.cancelled()) return;
    fn();
    if (token.cancelled()) return;
    timer->expires_after(period);
    if (auto self = weak.lock()) timer->async_wait([self](const asio::error_code& e) { (*self)(e); });
  };
  // The handler keeps itself alive through the pending wait.
  timer->async_wait([tick](const asio::error_code& ec) { (*tick)(ec); });
}

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace vorbellix::core
