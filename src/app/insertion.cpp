/*
 * Reaches the state's insertion slots, swapping the desktop only under its lock.
 */
#include "app/internal/insertion.hpp"

namespace vorbellix::app {

inject::InsertionState insertion_state(AppState& state) { return state.insertion.state(); }

void install_desktop(AppState& state, platform::Desktop desktop) {
  // If lock() yields nothing, the old desktop stays and the caller isn't told.
  if (auto g = state.insertion.desktop.lock()) **g = std::move(desktop);
}

}  // namespace vorbellix::app
