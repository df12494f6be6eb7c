#include "pipeline/worker.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "pipeline/shared_state.hpp"

namespace vorbellix::pipeline {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib";
}  // namespace

void log_lateness(std::chrono::steady_clock::duration lag) {
  if (lag.count() < 0) lag = {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lag).count();
  if (lag > kLateInfo) core::log::info(kTarget, "dictation worker picked the edge up {} ms late", ms);
  if (lag > kLateWarn) core::log::warn(kTarget, "dictation worker lagged {} ms behind the keyboard", ms);
}

DictationWorker::~DictationWorker() { shutdown(); }

void DictationWorker::shutdown() {
  // A post after this must not start a thread.
  std::call_once(started_, [] {});
  sender_.reset();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool DictationWorker::post(platform::Shell& app, Job job) {
  std::call_once(started_, [this] {
    auto [sender, receiver] = hotkey::make_channel<WorkerJob>();
    sender_ = std::move(sender);
    // A thread that cannot be made throws here, which ends the process: the worker is essential.
    thread_ = std::jthread([this, jobs = std::move(receiver)]() mutable { main(std::move(jobs)); });
  });
  return sender_.send(WorkerJob{job, &app, clock_->steady()});
}

void DictationWorker::main(hotkey::Receiver<WorkerJob> jobs) {
  // Linux has no quality-of-service classes; a higher scheduling priority stands for the
  // user-interactive class.
  if (setpriority(PRIO_PROCESS, 0, -10) != 0) {
    core::log::debug(kTarget, "could not raise this thread's QoS: {}", errno);
  }
  for (;;) {
    auto next = jobs.recv_for(std::chrono::hours(1));
    if (!next) {
      if (next.error() == hotkey::RecvError::Disconnected) return;
      continue;
    }
    log_lateness(clock_->steady() - next->enqueued);
    try {
      next->job(*next->app);
    } catch (const std::exception& e) {
      // The queue goes with the thread: from now on every post runs inline.
      core::log::error(kTarget, "a dictation job failed: {}", e.what());
      jobs.close();
      return;
    } catch (...) {
      core::log::error(kTarget, "a dictation job failed");
      jobs.close();
      return;
    }
  }
}

void run_on_dictation_worker(platform::Shell& app, Job job) {
  if (shared_state(app).worker.post(app, job)) return;
  core::log::error(kTarget, "the dictation worker is gone; running inline");
  job(app);
}

}  // namespace vorbellix::pipeline
