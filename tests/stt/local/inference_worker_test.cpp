/*
 * Checks the thread that runs inference jobs: jobs go into a queue and run in order on one named
 * thread. A queue that no longer takes jobs hands the job back, and the caller can then run it on
 * a one-off thread or drop it.
 */
#include "stt/local/inference_worker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/threads.hpp"

namespace vorbellix::stt::local {
namespace {

TEST(InferenceWorker, RunsJobsInOrderOnItsOwnNamedThread) {
  InferenceWorkerSlot slot = start_inference_worker();
  std::vector<int> order;
  std::promise<std::pair<std::string, std::thread::id>> seen;
  auto seen_future = seen.get_future();
  for (int i = 0; i < 3; ++i) {
    auto refused = run_on_inference_thread(*slot, [&order, i] { order.push_back(i); });
    EXPECT_FALSE(refused);
  }
  ASSERT_FALSE(run_on_inference_thread(*slot, [&seen] {
    seen.set_value({core::threads::current_name(), std::this_thread::get_id()});
  }));
  // Waits for the fourth job, which runs after the three before it.
  const auto [name, id] = seen_future.get();
  EXPECT_EQ(name, "onnx");
  EXPECT_NE(id, std::this_thread::get_id());
  // Starts at 42 so that the reset to 0 on closing shows.
  std::uint64_t fed = 42;
  close_inference_worker(slot, fed);
  EXPECT_FALSE(slot);
  EXPECT_EQ(fed, 0u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(InferenceWorker, AClosedQueueHandsTheJobBackAndAOneOffThreadRunsIt) {
  InferenceWorker worker = start_inference_worker();
  worker.jobs->close();
  bool ran = false;
  auto refused = run_on_inference_thread(worker, [&ran] { ran = true; });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(ran);
  std::thread::id where;
  // The call returns after the job has ended, so `where` can be read at once; an exception in the
  // job reaches the caller too.
  spawn_inference_thread([&where] { where = std::this_thread::get_id(); });
  EXPECT_NE(where, std::this_thread::get_id());
  spawn_inference_thread(std::move(*refused));
  EXPECT_TRUE(ran);
  EXPECT_THROW(spawn_inference_thread([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(InferenceWorker, AJobThatThrowsEndsTheThreadAndLaterJobsBreakTheirReplies) {
  InferenceWorkerSlot slot = start_inference_worker();
  std::promise<void> thrown;
  ASSERT_FALSE(run_on_inference_thread(*slot, [&thrown] {
    thrown.set_value();
    throw std::runtime_error("the job failed");
  }));
  // The promise is set before the throw, so it does not show that the thread has ended. The join
  // does, and the refusal below depends on that.
  thrown.get_future().wait();
  slot->thread.join();  // the thread has ended with the failure
  std::promise<int> reply;
  auto answer = reply.get_future();
  auto refused = run_on_inference_thread(*slot, [reply = std::move(reply)]() mutable { reply.set_value(1); });
  ASSERT_TRUE(refused) << "a worker that ended takes no jobs";
  refused.reset();  // dropped unrun: the reply channel breaks
  EXPECT_THROW(answer.get(), std::future_error);
  drop_inference_worker(slot);
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace vorbellix::stt::local
