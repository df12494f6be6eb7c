#pragma once
// The bar-and-shortcut snooze of the menu-bar menu.
#include <chrono>

#include "core/guarded.hpp"

namespace vorbellix::tray {

struct SnoozeState {
  enum class Kind { Off, Until, UntilFront };
  Kind kind = Kind::Off;
  std::chrono::system_clock::time_point until{};  // Until: the deadline

  bool operator==(const SnoozeState&) const = default;
};

// Whether the snooze holds at `now`. A deadline counts as expired from the instant it is reached
// and is cleared then; a poisoned lock answers not snoozed.
bool is_snoozed(core::Guarded<SnoozeState>& snooze, std::chrono::system_clock::time_point now);

}  // namespace vorbellix::tray
