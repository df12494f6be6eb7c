#pragma once
// The dictation worker's queue and the jobs that drive a dictation: the shortcuts post them, and a
// second launch with a dictation flag calls three of them.
//
// The worker thread and the jobs belong to the pipeline; until they are installed, a job runs
// inline (with the worker's "gone" error), the jobs do nothing and no press counts as armed.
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
void arm_dictation(platform::Shell& app);
void begin_dictation(platform::Shell& app);
void start_hands_free(platform::Shell& app);
void start_command_mode(platform::Shell& app);
void start_assistant(platform::Shell& app);
void start_translate(platform::Shell& app);
void stop_dictation(platform::Shell& app);
// Gives up a dictation that is still recording.
void cancel_recording(platform::Shell& app);
// Throws the running dictation away; called on the caller's thread.
void cancel_dictation(platform::Shell& app);

// AppState holds an armed press not yet taken.
bool is_armed(platform::Shell& app);

using Step = std::function<void(platform::Shell&)>;

struct DictationHooks {
  // Takes a job for the worker; false when the worker is gone.
  std::function<bool(Job)> post;
  Step arm_dictation;
  Step begin_dictation;
  Step start_hands_free;
  Step start_command_mode;
  Step start_assistant;
  Step start_translate;
  Step stop_dictation;
  Step cancel_recording;
  Step cancel_dictation;
  std::function<bool(platform::Shell&)> is_armed;
};
void install_dictation_hooks(DictationHooks hooks);

}  // namespace vorbellix::pipeline
