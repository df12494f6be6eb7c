#pragma once
// The waits of insertion (the paste chord's hold, the paste delay, the pauses between pieces):
// the full time always passes; an interrupted sleep is resumed. A desktop may bring its own
// sleeper (the headless desktop records the waits instead of sitting through them).
#include <chrono>

#include "platform/desktop.hpp"

namespace vorbellix::inject {

void wait_for(const platform::Desktop& desktop, std::chrono::milliseconds duration);

}  // namespace vorbellix::inject
