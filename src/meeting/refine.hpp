#pragma once
// The refinement in progress, and the quitting flag it watches.
#include <atomic>
#include <memory>
#include <string>

#include "core/guarded.hpp"

namespace vorbellix::meeting::refine {

struct Refinement {
  std::string meeting_id;
};

// The slot the refinement of a meeting fills while it runs.
core::Guarded<std::shared_ptr<Refinement>>& current_refine();

// Set once when the application quits (release store); the refinement reads it with an acquire
// load and counts as cancelled from then on.
std::atomic<bool>& app_quitting();

// A clone of the running refinement; nothing once the application is quitting or the slot is poisoned.
std::shared_ptr<Refinement> lookup_current();

}  // namespace vorbellix::meeting::refine
