/*
 * Checks the worker thread that runs dictation jobs: their order, that they do not overlap, the
 * log lines for late starts, and what happens once a job has thrown. Jobs are plain functions that
 * record themselves in the fixture's Probe through a global pointer. Tests post jobs, wait on the
 * Probe until enough have run, then compare the record. The Probe's mutex guards its fields while
 * jobs may still be running.
 */
#include "pipeline/worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <set>
#include <thread>

#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "pipeline/shared_state.hpp"

namespace vorbellix::pipeline {
namespace {

using namespace std::chrono_literals;

// What the jobs of these tests do; jobs are plain functions, so they reach it through here.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> ran;
  bool open = false;  // the blocking job may return
  bool concurrent = false;
  int running = 0;
  std::thread::id last_thread;
  std::set<std::thread::id> threads;

  void add(std::string what) {
    std::lock_guard<std::mutex> l(m);
    ran.push_back(std::move(what));
    last_thread = std::this_thread::get_id();
    threads.insert(last_thread);
    cv.notify_all();
  }
  // Counts entries since the list was last cleared, so a test that reuses the Probe must clear it
  // first.
  void wait_for(std::size_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return ran.size() >= n; });
  }
};
// Set only between SetUp and TearDown. A job that ran later would follow a null pointer, so no
// worker may still have jobs by then.
Probe* g_probe = nullptr;

void job_a(platform::Shell&) { g_probe->add("a"); }
void job_b(platform::Shell&) { g_probe->add("b"); }
// Records itself before it blocks, so wait_for(1) tells the test that the worker is busy. Waiting
// releases the mutex, which lets open() in.
void blocking_job(platform::Shell&) {
  std::unique_lock<std::mutex> l(g_probe->m);
  g_probe->ran.push_back("blocking");
  g_probe->cv.notify_all();
  g_probe->cv.wait(l, [] { return g_probe->open; });
}
// The mutex is free between the two blocks, and the yield invites another thread in. If two jobs
// overlapped, the second could see running at 2 and set the flag.
void counting_job(platform::Shell&) {
  {
    std::lock_guard<std::mutex> l(g_probe->m);
    if (++g_probe->running > 1) g_probe->concurrent = true;
  }
  std::this_thread::yield();
  {
    std::lock_guard<std::mutex> l(g_probe->m);
    --g_probe->running;
  }
  g_probe->add("n");
}
void throwing_job(platform::Shell&) {
  g_probe->add("throws");
  throw std::runtime_error("boom");
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override { g_probe = &probe; }
  void TearDown() override { g_probe = nullptr; }
  void open() {
    std::lock_guard<std::mutex> l(probe.m);
    probe.open = true;
    probe.cv.notify_all();
  }
  Probe probe;
  const std::shared_ptr<const core::Clock> system_clock = std::make_shared<core::SystemClock>();
  std::shared_ptr<platform::headless::HeadlessShell> shell = vorbellix::testing::headless_shell();
};

TEST_F(Worker, LatenessLinesAtTheirThresholds) {
  struct Row {
    const char* name;
    std::chrono::milliseconds lag;
    std::vector<std::string> lines;
  };
  // Both limits are exclusive: exactly 40 ms logs nothing, and exactly 250 ms does not yet warn.
  const Row rows[] = {
      {"40 ms logs nothing", 40ms, {}},
      {"41 ms logs the info line", 41ms, {"INFO dictation worker picked the edge up 41 ms late"}},
      {"250 ms logs only the info line", 250ms, {"INFO dictation worker picked the edge up 250 ms late"}},
      {"251 ms logs both, info first", 251ms,
       {"INFO dictation worker picked the edge up 251 ms late", "WARN dictation worker lagged 251 ms behind the keyboard"}},
  };
  for (const auto& row : rows) {
    auto clock = std::make_shared<core::ManualClock>();
    const std::shared_ptr<const core::Clock> worker_clock = clock;
    probe.ran.clear();
    probe.open = false;
    core::log::Capture logs;
    {
      DictationWorker worker{worker_clock};
      ASSERT_TRUE(worker.post(*shell, blocking_job));
      // The first job must be running before the next is posted, so that job_a has to wait in the
      // queue.
      probe.wait_for(1);
      // Posted while the first job runs: the wait counts in its lag.
      ASSERT_TRUE(worker.post(*shell, job_a));
      // Time moves while job_a is queued, so its lag is exactly the row's value. Clearing the log
      // afterwards drops whatever was logged before job_a started.
      clock->advance(row.lag);
      logs.clear();
      open();
      probe.wait_for(2);
    }
    std::vector<std::string> lines;
    for (const auto& r : logs.of("vorbellix_lib")) {
      if (!r.message.starts_with("dictation worker")) continue;
      lines.push_back(std::string(core::log::level_name(r.level)) + " " + r.message);
    }
    EXPECT_EQ(lines, row.lines) << row.name;
  }
}

TEST_F(Worker, JobsRunInSendOrderOnTheWorkerThread) {
  DictationWorker worker{system_clock};
  ASSERT_TRUE(worker.post(*shell, job_a));
  ASSERT_TRUE(worker.post(*shell, job_b));
  probe.wait_for(2);
  EXPECT_EQ(probe.ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(probe.last_thread, std::this_thread::get_id());
}

TEST_F(Worker, ManyThreadsPostingFirstShareOneWorkerThatRunsOneJobAtATime) {
  DictationWorker worker{system_clock};
  constexpr int kThreads = 8, kEach = 25;
  // Holds the threads back until all eight have arrived, so that their first posts compete to
  // start the worker.
  std::latch go(kThreads);
  std::vector<std::jthread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(worker.post(*shell, counting_job));
    });
  }
  // Destroying the jthreads joins them, so all 8 * 25 = 200 jobs have been posted before the wait.
  posters.clear();
  probe.wait_for(kThreads * kEach);
  EXPECT_FALSE(probe.concurrent);
  EXPECT_EQ(probe.threads.size(), 1u);
}

TEST_F(Worker, AFailedJobEndsTheWorkerAndLaterJobsRunInline) {
  auto state = std::make_shared<SharedState>(settings::Settings{});
  // run_on_dictation_worker gets only the shell, so the state that owns the worker has to be
  // registered there first.
  ASSERT_TRUE(manage_shared_state(*shell, state));
  core::log::Capture logs;
  run_on_dictation_worker(*shell, throwing_job);
  probe.wait_for(1);
  // The worker thread closes its queue as it ends; a post either finds it closed or is the last
  // one it drops, so wait for the queue to refuse.
  while (state->worker.post(*shell, job_a)) std::this_thread::yield();
  // Removes "throws" and any job_a that still got in, leaving the list to the inline jobs.
  probe.ran.clear();
  run_on_dictation_worker(*shell, job_b);
  run_on_dictation_worker(*shell, job_b);
  EXPECT_EQ(probe.ran, (std::vector<std::string>{"b", "b"}));
  // The job ran on the test's own thread, so it was finished when the call returned and no wait is
  // needed.
  EXPECT_EQ(probe.last_thread, std::this_thread::get_id());
  int gone = 0;
  for (const auto& r : logs.records()) gone += r.message == "the dictation worker is gone; running inline";
  // The line is logged for each inline run, not just for the first.
  EXPECT_EQ(gone, 2);
}

}  // namespace
}  // namespace vorbellix::pipeline
