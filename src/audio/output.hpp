#pragma once
// What a dictation did to the system output, so that it can be put back.
#include <cstdint>
#include <functional>

#include "core/error.hpp"
#include "core/guarded.hpp"

namespace vorbellix::audio::output {

enum : std::uint32_t { kMuted = 0, kLowered = 1, kNothingToRestore = 2 };

struct OutputDuck {
  std::uint32_t mode = kNothingToRestore;
  std::uint32_t device = 0;
  float volume = 0;  // the saved level when lowered
};

// Puts the output device's mute state or volume back; installed by the code that ducks it.
using Restorer = std::function<core::Status(const OutputDuck&)>;
void install_restorer(Restorer restorer);

// When a dictation ducked the output, puts it back and marks that nothing is left to restore
// (logging "the output volume could not be restored after a dictation" on failure).
void restore_output(core::Guarded<OutputDuck>& saved);

}  // namespace vorbellix::audio::output
