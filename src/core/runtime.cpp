#include "core/runtime.hpp"

#include "core/threads.hpp"

namespace vorbellix::core {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking == 0 ? 1 : blocking) {
  for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
    workers_.emplace_back([this, i](std::stop_token) {
      threads::set_current_name("vx-runtime-" + std::to_string(i));
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  guard_.reset();
  io_.stop();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  blocking_.join();
}

void Runtime::spawn(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn, CancelToken token) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([timer, fn = std::move(fn), token](const asio::error_code& ec) {
    if (!ec && !token.cancelled()) fn();
  });
}

void Runtime::every(std::chrono::milliseconds period, std::function<void()> fn, CancelToken token) {
  auto timer = std::make_shared<asio::steady_timer>(io_, period);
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
