/*
 * Passes jobs from asking threads to one worker thread through a mutex-guarded queue that both
 * ends share. Closing the queue refuses new jobs but lets receive() hand out those already queued;
 * its empty answer then ends the thread's loop. A refused job comes back to the caller, who can
 * still run it through spawn_inference_thread.
 */
#include "stt/local/inference_worker.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/threads.hpp"

namespace vorbellix::stt::local {

bool JobChannel::send(InferenceTask& job) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Checked before the move, so a refused job is still whole when run_on_inference_thread hands
    // it back.
    if (receiver_gone_ || closed_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::optional<InferenceTask> JobChannel::receive() {
  std::unique_lock<std::mutex> l(mutex_);
  ready_.wait(l, [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  InferenceTask job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void JobChannel::close() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void JobChannel::receiver_gone() {
  // Destroying a job runs the destructors of what it captured; outside the lock, these may call
  // back into the channel without deadlock.
  std::deque<InferenceTask> dropped;  // destroyed after the lock is released
  std::lock_guard<std::mutex> l(mutex_);
  receiver_gone_ = true;
  dropped.swap(queue_);
}

InferenceWorker::InferenceWorker(std::shared_ptr<JobChannel> channel, std::jthread worker_thread)
    : jobs(std::move(channel)), thread(std::move(worker_thread)) {}

// A defaulted assignment would join the old thread with its queue still open, and a thread waiting
// in receive() would never end.
InferenceWorker& InferenceWorker::operator=(InferenceWorker&& other) noexcept {
  if (this != &other) {
    close();
    jobs = std::move(other.jobs);
    thread = std::move(other.thread);
  }
  return *this;
}

InferenceWorker::~InferenceWorker() { close(); }

void InferenceWorker::close() {
  if (jobs) jobs->close();
  // The queue must be closed first, or the join could wait forever. A job must not close its own
  // worker, since a thread cannot join itself.
  if (thread.joinable()) thread.join();
  jobs.reset();
}

InferenceWorker start_inference_worker() {
  auto jobs = std::make_shared<JobChannel>();
  std::jthread thread;
  try {
    thread = core::threads::spawn("onnx", [jobs](std::stop_token) {
      try {
        while (auto next = jobs->receive()) (*next)();
      } catch (...) {
        // The thread ends with the failure; whoever closes the worker discards it.
      }
      // Reached after a throw too, so jobs queued behind the failed one are dropped and their
      // askers stop waiting.
      jobs->receiver_gone();
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn an inference thread");
  }
  return InferenceWorker{std::move(jobs), std::move(thread)};
}

void close_inference_worker(InferenceWorkerSlot& slot, std::uint64_t& fed_samples) {
  drop_inference_worker(slot);
  fed_samples = 0;
}

void drop_inference_worker(InferenceWorkerSlot& slot) {
  if (!slot) return;
  slot->close();
  slot.reset();
}

std::optional<InferenceTask> run_on_inference_thread(InferenceWorker& worker, InferenceTask job) {
  if (worker.jobs && worker.jobs->send(job)) return std::nullopt;
  return job;
}

void spawn_inference_thread(InferenceTask job) {
  std::exception_ptr failure;
  std::thread thread;
  try {
    // Capturing locals by reference relies on the join below, which also makes `failure` readable
    // here.
    thread = std::thread([&job, &failure] {
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorbellix::stt::local
