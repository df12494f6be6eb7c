#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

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

}  // namespace
}  // namespace vorbellix::core
