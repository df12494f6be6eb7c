#pragma once
// Silencing the system output while a dictation records, and giving it its sound back once.
#include <cstdint>

#include "core/guarded.hpp"
#include "platform/output_volume.hpp"

namespace vorbellix::audio::output {

enum : std::uint32_t { kMuted = 0, kLowered = 1, kNothingToRestore = 2 };

// What a dictation did to the output: muted it, turned it down from `volume`, or nothing.
struct OutputDuck {
  std::uint32_t mode = kNothingToRestore;
  std::uint32_t device = 0;
  float volume = 0;  // the former level when lowered
};

// Mutes the default output device when it has a mute switch that is off, else turns a volume
// above 2^-23 down to 0, and records which; a device that is already silent, or a call that
// fails, leaves nothing to restore. Runs only while nothing is left to restore, so a silencing
// that was not undone is never stacked. The lock is held across the device calls.
void silence_output(core::Guarded<OutputDuck>& saved, platform::OutputVolume* output);

// Undoes what silence_output recorded and marks that nothing is left to restore, so a second call
// changes nothing; logs "the output volume could not be restored after a dictation" on failure.
void restore_output(core::Guarded<OutputDuck>& saved, platform::OutputVolume* output);

}  // namespace vorbellix::audio::output
