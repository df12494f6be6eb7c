#pragma once
// The dictation worker: every step that controls a dictation runs on this one thread, one job at a
// time in the order the jobs were posted, so a slow step never delays the next key edge and two
// steps never run at once. Posting costs the caller one clock read and one non-blocking send into
// an unbounded queue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "hotkey/channel.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

// A job of the worker. It carries no data of its own: what it needs lives in the shared state.
using Job = void (*)(platform::Shell&);

inline constexpr std::chrono::milliseconds kLateInfo{40};
inline constexpr std::chrono::milliseconds kLateWarn{250};

struct WorkerJob {
  Job job = nullptr;
  platform::Shell* app = nullptr;
  std::chrono::steady_clock::time_point enqueued{};
};

// Logs "dictation worker picked the edge up {} ms late" (info) past 40 ms and also "dictation worker
// lagged {} ms behind the keyboard" (warn) past 250 ms; exactly 40 or 250 ms logs nothing there.
void log_lateness(std::chrono::steady_clock::duration lag);

class DictationWorker {
 public:
  // Posts and pick-ups are timed on the clock `clock` holds when they happen; its owner outlives
  // the worker.
  explicit DictationWorker(const std::shared_ptr<const core::Clock>& clock) : clock_(clock) {}
  DictationWorker(const DictationWorker&) = delete;
  DictationWorker& operator=(const DictationWorker&) = delete;
  // Closes the queue and joins the thread (after the job it is running, if any).
  ~DictationWorker();
  // The same, ahead of the destructor; later posts find the worker gone.
  void shutdown();

  // Queues the job, starting the thread at the first post; false when the worker is gone (a job
  // ended it with an unhandled failure), in which case nothing was queued.
  bool post(platform::Shell& app, Job job);

 private:
  void main(hotkey::Receiver<WorkerJob> jobs);
  const std::shared_ptr<const core::Clock>& clock_;
  std::once_flag started_;
  hotkey::Sender<WorkerJob> sender_;
  std::jthread thread_;
};

// Queues the job on the app's dictation worker; when the worker is gone, logs "the dictation worker
// is gone; running inline" and runs the job on the calling thread.
void run_on_dictation_worker(platform::Shell& app, Job job);

}  // namespace vorbellix::pipeline
