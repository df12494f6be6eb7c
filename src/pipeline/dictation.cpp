#include "pipeline/dictation.hpp"

#include <mutex>

#include "core/log.hpp"

namespace vorbellix::pipeline {

namespace {
std::mutex g_m;
DictationHooks& hooks() {
  static auto* h = new DictationHooks();
  return *h;
}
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
  if (h.post && h.post(job)) return;
  core::log::error("vorbellix_lib::pipeline", "the dictation worker is gone; running inline");
  job(app);
}

void start_hands_free(platform::Shell& app) {
  if (const auto h = copy(); h.start_hands_free) h.start_hands_free(app);
}

void stop_dictation(platform::Shell& app) {
  if (const auto h = copy(); h.stop_dictation) h.stop_dictation(app);
}

void cancel_dictation(platform::Shell& app) {
  if (const auto h = copy(); h.cancel_dictation) h.cancel_dictation(app);
}

}  // namespace vorbellix::pipeline
