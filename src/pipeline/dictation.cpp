/*
 * Forwards each dictation call to a replaceable set of hooks, so callers need not know who carries
 * it out. Hooks are installed before the calls that rely on them; a step whose hook is unset does
 * nothing.
 */
#include "pipeline/dictation.hpp"

#include <mutex>

#include "core/log.hpp"

namespace vorbellix::pipeline {

namespace {
std::mutex g_m;
DictationHooks& hooks() {
  // Never deleted, so threads still running at exit can use it.
  static auto* h = new DictationHooks();
  return *h;
}
// Hooks run on a copy, outside the lock, so a hook may itself call another step or install hooks
// without deadlocking on g_m.
DictationHooks copy() {
  std::lock_guard<std::mutex> l(g_m);
  return hooks();
}
}  // namespace

void install_dictation_hooks(DictationHooks h) {
  std::lock_guard<std::mutex> l(g_m);
  hooks() = std::move(h);
}

void run_on_dictation_worker(platform::Shell& app, Job job) {
  const auto h = copy();
  // The job is not moved into post, so it can still run on the calling thread when posting is
  // refused.
  if (h.post && h.post(job)) return;
  core::log::error("vorbellix_lib::pipeline", "the dictation worker is gone; running inline");
  job(app);
}

namespace {
void run_step(Step DictationHooks::*step, platform::Shell& app) {
  if (const auto h = copy(); h.*step) (h.*step)(app);
}
}  // namespace

void arm_dictation(platform::Shell& app) { run_step(&DictationHooks::arm_dictation, app); }
void begin_dictation(platform::Shell& app) { run_step(&DictationHooks::begin_dictation, app); }
void start_hands_free(platform::Shell& app) { run_step(&DictationHooks::start_hands_free, app); }
void start_command_mode(platform::Shell& app) { run_step(&DictationHooks::start_command_mode, app); }
void start_assistant(platform::Shell& app) { run_step(&DictationHooks::start_assistant, app); }
void start_translate(platform::Shell& app) { run_step(&DictationHooks::start_translate, app); }
void stop_dictation(platform::Shell& app) { run_step(&DictationHooks::stop_dictation, app); }
void cancel_recording(platform::Shell& app) { run_step(&DictationHooks::cancel_recording, app); }
void cancel_dictation(platform::Shell& app) { run_step(&DictationHooks::cancel_dictation, app); }

bool is_armed(platform::Shell& app) {
  const auto h = copy();
  return h.is_armed && h.is_armed(app);
}

}  // namespace vorbellix::pipeline
