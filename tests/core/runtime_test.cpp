#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/wait.hpp"

namespace vorbellix::core {
namespace {

using namespace std::chrono_literals;

// A gate that long tasks wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock<std::mutex> l(m);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool wait_for_waiters(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 5s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

// Tasks that wait long, more of them than the runtime has workers, hold back neither a timer nor
// a task started after them.
TEST(Runtime, LongTasksLeaveTimersAndOtherTasksFree) {
  Runtime rt(2, 1);
  Gate gate;
  for (int i = 0; i < 4; ++i) rt.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiters(4));
  std::promise<void> timer_fired;
  rt.after(10ms, [&] { timer_fired.set_value(); });
  std::promise<void> task_ran;
  rt.spawn([&] { task_ran.set_value(); });
  EXPECT_EQ(timer_fired.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(task_ran.get_future().wait_for(2s), std::future_status::ready);
  gate.release();
}

TEST(Runtime, TasksOfOneKeyAreJoinedWhileOneRuns) {
  Runtime rt(1, 1);
  Gate gate;
  std::atomic<int> runs = 0;
  auto task = [&] {
    ++runs;
    gate.wait();
  };
  EXPECT_TRUE(rt.spawn_joined("warm a", task));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  EXPECT_FALSE(rt.spawn_joined("warm a", task));
  EXPECT_TRUE(rt.spawn_joined("warm b", task));
  ASSERT_TRUE(gate.wait_for_waiters(2));
  gate.release();

  // Once the first has ended, the key starts a task again.
  std::promise<void> again;
  bool started = false;
  (void)vorbellix::testing::poll_until(10s, [&] { return started = rt.spawn_joined("warm a", [&] { again.set_value(); }); }, 5ms);
  ASSERT_TRUE(started);
  EXPECT_EQ(again.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 2);
}

// Page commands run on the blocking pool and some of them wait there for blocking work of their own.
// More such commands at once than the pool has threads must all finish; a wait for a job queued
// behind the waiters would hold every thread for good. The runtime is leaked when the wait fails,
// as a stuck pool could never be joined.
TEST(Runtime, NestedBlockingWaitsBeyondThePoolSizeAllFinish) {
  constexpr int kThreads = 2;
  constexpr int kCommands = 3 * kThreads;
  auto* rt = new Runtime(1, kThreads);
  Gate every_thread_busy;
  std::atomic<int> finished{0};
  std::atomic<int> inner_on_pool{0};
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kCommands; ++i) {
    answers.push_back(rt->spawn_blocking([rt, i, &every_thread_busy, &finished, &inner_on_pool] {
      if (i < kThreads) every_thread_busy.wait();
      const int inner = rt->run_blocking([rt, i, &inner_on_pool] {
        if (rt->on_blocking_thread()) ++inner_on_pool;
        return i * 10;
      });
      ++finished;
      return inner + 1;
    }));
  }
  ASSERT_TRUE(every_thread_busy.wait_for_waiters(kThreads));
  every_thread_busy.release();
  ASSERT_TRUE(testing::wait_until("every nested wait to end", std::chrono::milliseconds(20s),
                                  [&] { return finished.load() == kCommands; }));
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(answers[i].get(), i * 10 + 1);
  EXPECT_EQ(inner_on_pool.load(), kCommands);
  delete rt;
}

// Work asked for from outside the pool still moves to it (a task, the test's own thread, another
// runtime's pool), and what the work throws reaches the caller either way.
TEST(Runtime, RunBlockingMovesWorkFromOtherThreadsAndPassesExceptionsOn) {
  Runtime rt(1, 2);
  Runtime other(1, 1);
  EXPECT_FALSE(rt.on_blocking_thread());
  EXPECT_TRUE(rt.run_blocking([&] { return rt.on_blocking_thread(); }));

  std::promise<bool> from_task;
  rt.spawn([&] { from_task.set_value(rt.run_blocking([&] { return rt.on_blocking_thread(); })); });
  EXPECT_TRUE(from_task.get_future().get());

  auto across = rt.spawn_blocking([&] {
    const bool here = rt.on_blocking_thread();
    const bool moved = other.run_blocking([&] { return other.on_blocking_thread() && !rt.on_blocking_thread(); });
    return here && moved && !other.on_blocking_thread();
  });
  EXPECT_TRUE(across.get());

  auto thrown_inline = rt.spawn_blocking([&] {
    try {
      rt.run_blocking([]() -> int { throw std::runtime_error("no such file"); });
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  });
  EXPECT_EQ(thrown_inline.get(), "no such file");
  EXPECT_THROW(rt.run_blocking([] { throw std::runtime_error("from the pool"); }), std::runtime_error);
}

// A shutdown finishes the blocking work already queued, then refuses more: the future of work asked
// for afterwards is ready at once and holds RuntimeStopped, and the work never runs.
TEST(Runtime, ShutdownFinishesQueuedBlockingWorkAndRefusesLaterWork) {
  Runtime rt(1, 1);
  Gate gate;
  std::atomic<int> ran{0};
  std::vector<std::future<void>> queued;
  queued.push_back(rt.spawn_blocking([&] {
    gate.wait();
    ++ran;
  }));
  for (int i = 0; i < 3; ++i) queued.push_back(rt.spawn_blocking([&] { ++ran; }));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  gate.release();
  rt.shutdown();
  EXPECT_EQ(ran.load(), 4);
  for (auto& f : queued) EXPECT_NO_THROW(f.get());

  std::atomic<bool> late_ran{false};
  auto late = rt.spawn_blocking([&] {
    late_ran = true;
    return 7;
  });
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready) << "a refused job's future must not leave its waiter hanging";
  EXPECT_THROW(late.get(), RuntimeStopped);
  EXPECT_THROW(rt.run_blocking([&] {
    late_ran = true;
    return 7;
  }),
               RuntimeStopped);
  EXPECT_FALSE(late_ran.load());
}

}  // namespace
}  // namespace vorbellix::core
