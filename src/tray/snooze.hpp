#pragma once
// The bar's snooze from the menu-bar menu. Deadlines are instants of the steady clock, which stands
// still while the computer is suspended, so time asleep does not count towards a snooze. The value
// lives only in memory: every start of the application begins not snoozed.
#include <chrono>

#include "core/guarded.hpp"

namespace vorbellix::tray {

struct SnoozeState {
  enum class Kind { Off, Until, UntilNextStart };
  Kind kind = Kind::Off;
  std::chrono::steady_clock::time_point until{};  // Until: the deadline

  bool operator==(const SnoozeState&) const = default;
};

// Whether the bar is snoozed at `now`. A deadline counts as passed from the instant it is reached
// and is cleared then; a poisoned lock answers not snoozed.
bool is_snoozed(core::Guarded<SnoozeState>& snooze, std::chrono::steady_clock::time_point now);

}  // namespace vorbellix::tray
