#pragma once
// Driving a dictation from outside the shortcuts (a second launch with a dictation flag): the
// dictation worker's queue and the three operations the flags map to.
//
// The worker thread and the operations belong to the pipeline; until they are installed, a job runs
// inline (with the worker's "gone" error) and the operations do nothing.
#include <functional>

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

using Job = std::function<void(platform::Shell&)>;

// Queues the job on the dictation worker (jobs run one at a time, in arrival order); when the worker
// is gone, logs "the dictation worker is gone; running inline" and runs it on the calling thread.
void run_on_dictation_worker(platform::Shell& app, Job job);

// Worker jobs.
void start_hands_free(platform::Shell& app);
void stop_dictation(platform::Shell& app);
// Throws the running dictation away; called on the caller's thread.
void cancel_dictation(platform::Shell& app);

struct DictationHooks {
  // Takes a job for the worker; false when the worker is gone.
  std::function<bool(Job)> post;
  std::function<void(platform::Shell&)> start_hands_free;
  std::function<void(platform::Shell&)> stop_dictation;
  std::function<void(platform::Shell&)> cancel_dictation;
};
void install_dictation_hooks(DictationHooks hooks);

}  // namespace vorbellix::pipeline
