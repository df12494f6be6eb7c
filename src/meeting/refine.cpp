/*
 * Holds the process-wide slot for the current refinement and the quitting flag, and hides the
 * slot's content once the program is quitting.
 */
#include "meeting/refine.hpp"

namespace vorbellix::meeting::refine {

core::Guarded<std::shared_ptr<Refinement>>& current_refine() {
  // Never deleted, so late users outlive no destructor.
  static auto* slot = new core::Guarded<std::shared_ptr<Refinement>>("meeting refinement");
  return *slot;
}

std::atomic<bool>& app_quitting() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::shared_ptr<Refinement> lookup_current() {
  if (app_quitting().load(std::memory_order_acquire)) return nullptr;
  auto g = current_refine().lock();
  if (!g) return nullptr;
  return **g;
}

}  // namespace vorbellix::meeting::refine
