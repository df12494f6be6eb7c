#pragma once
// The task runtime: an Asio io_context whose worker threads keep the timers, task threads for the
// tasks (commands, network waits, a dictation's finishing), and a separate pool for blocking work
// (SQLite writes, key derivation, imports). A task gets a thread of its own at once, an idle one or
// a new one, so a task that waits long on a silent server holds back neither the timers nor the
// other tasks. Asio stays inside runtime.cpp: parsing it costs seconds in every file that includes
// this header.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vorbellix::core {

// A cancellation flag shared between a task and whoever may cancel it.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The error a blocking job's future holds when the runtime was shut down before the job could be
// queued.
class RuntimeStopped : public std::runtime_error {
 public:
  RuntimeStopped() : std::runtime_error("the task runtime is shut down") {}
};

class Runtime {
 public:
  Runtime(unsigned workers = 2, unsigned blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on a task thread.
  void spawn(std::function<void()> fn);
  // Runs fn as `spawn` does, unless a task started under the same key is still running: the new
  // start then joins that one, nothing more runs, and the answer is false.
  bool spawn_joined(std::string key, std::function<void()> fn);
  // Runs fn on the blocking pool; the future holds its result. Once `shutdown` has closed the pool,
  // fn is not run and the future, ready at once, holds a `RuntimeStopped` error.
  template <class F>
  auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    if (post_blocking([task] { (*task)(); })) return fut;
    std::promise<R> refused;
    refused.set_exception(std::make_exception_ptr(RuntimeStopped()));
    return refused.get_future();
  }
  // Runs fn on the blocking pool and waits for its result (an exception fn throws reaches the
  // caller; after `shutdown`, `RuntimeStopped`). A caller that already is one of the pool's threads
  // runs fn in place: a job queued behind it could only start once a thread came free, and with as
  // many such waits as threads none would.
  template <class F>
  auto run_blocking(F&& fn) -> std::invoke_result_t<F> {
    if (on_blocking_thread()) return std::invoke(std::forward<F>(fn));
    return spawn_blocking(std::forward<F>(fn)).get();
  }
  // Whether the calling thread is one of this runtime's blocking threads, running its work.
  bool on_blocking_thread() const;
  // Calls fn after `delay` unless the token is cancelled first; fn runs as a task.
  void after(std::chrono::milliseconds delay, std::function<void()> fn, CancelToken token = {});
  // Calls fn every `period` (first after one period) until the token is cancelled; each call runs
  // as a task and the next period starts when it has ended.
  void every(std::chrono::milliseconds period, std::function<void()> fn, CancelToken token);
  // Stops the timers, joins the task threads, then closes the blocking pool and waits for the work
  // already in it. Tasks posted afterwards are dropped; blocking work is refused (see above).
  void shutdown();

  // The process-wide runtime.
  static Runtime& global();

 private:
  struct Impl;
  // False when the pool is closed and fn was not queued.
  bool post_blocking(std::function<void()> fn);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vorbellix::core
