#include "audio/output.hpp"

#include <mutex>

#include "core/log.hpp"

namespace vorbellix::audio::output {

namespace {
std::mutex g_m;
Restorer& restorer() {
  static auto* r = new Restorer();
  return *r;
}
}  // namespace

void install_restorer(Restorer r) {
  std::lock_guard<std::mutex> l(g_m);
  restorer() = std::move(r);
}

void restore_output(core::Guarded<OutputDuck>& saved) {
  auto g = saved.lock();
  if (!g || (*g)->mode == kNothingToRestore) return;
  Restorer r;
  {
    std::lock_guard<std::mutex> l(g_m);
    r = restorer();
  }
  if (!r || !r(**g)) core::log::warn("vorbellix_lib::audio::output", "the output volume could not be restored after a dictation");
  (*g)->mode = kNothingToRestore;
}

}  // namespace vorbellix::audio::output
