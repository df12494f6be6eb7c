#include "core/runtime.hpp"

#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/threads.hpp"

namespace vorbellix::core {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::core::runtime";
// A task thread without work for this long ends; the next task makes a new one.
constexpr std::chrono::seconds kTaskThreadLinger{30};
// Past this many task threads, tasks wait in line for one to come free.
constexpr std::size_t kMostTaskThreads = 256;

// The runtime whose blocking job the current thread is running, if any.
thread_local const Runtime* t_blocking_for = nullptr;

// Threads for tasks. All fields are guarded by `m`. Invariant: every queued task will be taken by
// an idle thread (idle >= queue.size()) or by a thread being started for it.
class TaskThreads {
 public:
  ~TaskThreads() { stop(); }

  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(m_);
      if (stopping_) return;
      queue_.push_back(std::move(fn));
      if (idle_ >= queue_.size() || live_ >= kMostTaskThreads) {
        cv_.notify_one();
        return;
      }
      ++live_;
    }
    try {
      threads_.start("vx-task", [this](std::stop_token) { serve(); });
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> l(m_);
      --live_;
      log::error(kTarget, "no task thread could be started: {}", e.what());
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> l(m_);
      if (stopping_) return;
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    threads_.join();
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      ++idle_;
      const bool woken = cv_.wait_for(l, kTaskThreadLinger, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_ || !woken) {
        --live_;
        return;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        log::error(kTarget, "a task failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "a task failed");
      }
      fn = nullptr;
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
  threads::Workers threads_;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned blocking) : guard(asio::make_work_guard(io)), blocking(blocking) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool blocking;
  std::vector<std::jthread> workers;
  TaskThreads tasks;
  std::mutex blocking_m;
  bool blocking_open = true;  // under blocking_m
  std::mutex keys_m;
  std::set<std::string, std::less<>> running_keys;  // under keys_m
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
  impl_->tasks.stop();
  {
    std::lock_guard<std::mutex> l(impl_->blocking_m);
    impl_->blocking_open = false;
  }
  impl_->blocking.join();
}

void Runtime::spawn(std::function<void()> fn) { impl_->tasks.post(std::move(fn)); }

bool Runtime::spawn_joined(std::string key, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(impl_->keys_m);
    if (!impl_->running_keys.insert(key).second) return false;
  }
  Impl* impl = impl_.get();
  spawn([impl, key = std::move(key), fn = std::move(fn)] {
    struct Release {
      Impl* impl;
      const std::string& key;
      ~Release() {
        std::lock_guard<std::mutex> l(impl->keys_m);
        impl->running_keys.erase(key);
      }
    } release{impl, key};
    fn();
  });
  return true;
}

bool Runtime::post_blocking(std::function<void()> fn) {
  // Checked and queued under one lock, so no job lands in the pool after it was joined.
  std::lock_guard<std::mutex> l(impl_->blocking_m);
  if (!impl_->blocking_open) return false;
  asio::post(impl_->blocking, [this, fn = std::move(fn)] {
    struct Mark {
      const Runtime* outer;
      ~Mark() { t_blocking_for = outer; }
    } mark{std::exchange(t_blocking_for, this)};
    fn();
  });
  return true;
}

bool Runtime::on_blocking_thread() const { return t_blocking_for == this; }

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn, CancelToken token) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([this, timer, fn = std::move(fn), token](const asio::error_code& ec) mutable {
    if (ec || token.cancelled()) return;
    spawn([fn = std::move(fn), token] {
      if (!token.cancelled()) fn();
    });
  });
}

void Runtime::every(std::chrono::milliseconds period, std::function<void()> fn, CancelToken token) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, period);
  auto tick = std::make_shared<std::function<void(const asio::error_code&)>>();
  std::weak_ptr<std::function<void(const asio::error_code&)>> weak = tick;
  *tick = [this, timer, fn = std::move(fn), token, period, weak](const asio::error_code& ec) {
    if (ec || token.cancelled()) return;
    auto self = weak.lock();
    if (!self) return;
    // The call runs as a task; the next period is armed once it has ended, so calls never overlap.
    spawn([this, timer, self, &fn = fn, token, period] {
      if (token.cancelled()) return;
      fn();
      if (token.cancelled() || stopped_.load()) return;
      timer->expires_after(period);
      timer->async_wait([self](const asio::error_code& e) { (*self)(e); });
    });
  };
  // The handler keeps itself alive through the pending wait.
  timer->async_wait([tick](const asio::error_code& ec) { (*tick)(ec); });
}

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace vorbellix::core
