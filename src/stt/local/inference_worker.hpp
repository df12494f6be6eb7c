#pragma once
// The inference worker: one thread ("onnx") that runs model jobs one at a time, in the order they were
// queued, off the thread that asks. The Parakeet engine and the meeting voice models each keep one in a
// slot and replace it after a budget of input samples; a job refused by a worker that has gone runs on a
// one-off thread instead. Every job answers on its own reply channel (a promise), so the worker never
// waits for the asking thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vorbellix::stt::local {

// A boxed job, run once.
using InferenceTask = std::move_only_function<void()>;

// The job queue of one inference thread. Sending fails once the queue is closed or its thread has ended.
class JobChannel {
 public:
  // Queues the job and empties `job`; false (and `job` left as it was) when the queue takes no more.
  bool send(InferenceTask& job);
  // The next job, waiting for one; none once the queue is closed and empty.
  std::optional<InferenceTask> receive();
  void close();
  // Called by the thread as it leaves its loop: the queue refuses jobs from now on, and any still
  // queued are dropped unrun (their reply channels break).
  void receiver_gone();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<InferenceTask> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// A running worker: the sending end of its queue and its thread. Destroying (or overwriting) one closes
// the queue and waits for the thread, which finishes the jobs already queued first.
struct InferenceWorker {
  std::shared_ptr<JobChannel> jobs;
  std::jthread thread;

  InferenceWorker(std::shared_ptr<JobChannel> channel, std::jthread worker_thread);
  InferenceWorker(InferenceWorker&&) noexcept = default;
  InferenceWorker& operator=(InferenceWorker&& other) noexcept;
  ~InferenceWorker();
  // Closes the queue and joins the thread; a second call does nothing.
  void close();
};

using InferenceWorkerSlot = std::optional<InferenceWorker>;

// Starts a worker thread named "onnx" (default stack size) that runs queued jobs until its queue is
// closed and empty. A job that throws ends the thread; the failure is discarded. Throws
// std::runtime_error("spawn an inference thread") when no thread can be made.
InferenceWorker start_inference_worker();

// Empties the slot (closing the queue and waiting for the thread) and sets the sample counter to 0.
void close_inference_worker(InferenceWorkerSlot& slot, std::uint64_t& fed_samples);
// Releases the slot's worker as close_inference_worker does.
void drop_inference_worker(InferenceWorkerSlot& slot);

// Queues the job at the end of the worker's queue without waiting. When the worker has gone and its
// queue takes no more jobs, the job is handed back.
[[nodiscard]] std::optional<InferenceTask> run_on_inference_thread(InferenceWorker& worker, InferenceTask job);

// Runs a job on a one-off thread and waits for it; a failure raised in the job is raised again here.
// Throws std::runtime_error("failed to spawn thread") when no thread can be made.
void spawn_inference_thread(InferenceTask job);

}  // namespace vorbellix::stt::local
