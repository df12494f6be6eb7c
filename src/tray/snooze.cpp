/*
 * Answers whether a snooze holds at a given instant and, under the same lock, turns a deadline
 * that has been reached back to Off, so asking can change the state.
 */
#include "tray/snooze.hpp"

namespace vorbellix::tray {

bool is_snoozed(core::Guarded<SnoozeState>& snooze, std::chrono::steady_clock::time_point now) {
  auto g = snooze.lock();
  if (!g) return false;
  switch ((*g)->kind) {
    case SnoozeState::Kind::Off: return false;
    case SnoozeState::Kind::UntilNextStart: return true;
    case SnoozeState::Kind::Until:
      if (now >= (*g)->until) {
        **g = SnoozeState{};
        return false;
      }
      return true;
  }
  return false;
}

}  // namespace vorbellix::tray
